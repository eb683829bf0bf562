/*
 * Wraps a blocking WebSocket client around an io_context of its own, which is run only inside
 * Read. Connect and SendText use Beast's synchronous calls and report failure by returning false.
 * Until Connect has created the stream, SendText and Read fail at once.
 */
#include "bench/e2e/PageSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

namespace kvbench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct PageSocket::Impl {
    net::io_context io;
    // Declared after io, so it is destroyed before the context that its socket uses.
    std::optional<websocket::stream<tcp::socket>> ws;
    beast::flat_buffer buffer;
};

PageSocket::PageSocket() : impl_(std::make_unique<Impl>()) {}

PageSocket::~PageSocket() {
    if (impl_->ws && impl_->ws->is_open()) {
        beast::error_code ignored;
        impl_->ws->next_layer().close(ignored);
    }
}

bool PageSocket::Connect(int port) {
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    // Turns off Nagle's algorithm, so a small message is not held back waiting for an
    // acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    impl_->ws.emplace(std::move(socket));
    impl_->ws->handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    return !ec;
}

bool PageSocket::SendText(const std::string& text) {
    if (!impl_->ws || !impl_->ws->is_open()) return false;
    beast::error_code ec;
    impl_->ws->text(true);
    impl_->ws->write(net::buffer(text), ec);
    return !ec;
}

std::optional<std::string> PageSocket::Read(std::chrono::milliseconds limit) {
    if (!impl_->ws || !impl_->ws->is_open()) return std::nullopt;
    // The read runs on this thread inside run_for, so the limit bounds it without another
    // thread; a read that does not finish in time ends the connection.
    bool done = false;
    beast::error_code failure;
    impl_->buffer.clear();
    impl_->ws->async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
        failure = ec;
        done = true;
    });
    // A context that ran out of work stays stopped, and without this the next run_for would return
    // at once.
    impl_->io.restart();
    impl_->io.run_for(limit);
    if (!done) {
        beast::error_code ignored;
        // Closing cancels the pending read. Its handler writes to this call's locals, so the
        // second run lets it finish before they go.
        impl_->ws->next_layer().close(ignored);
        impl_->io.restart();
        impl_->io.run();
        return std::nullopt;
    }
    if (failure) return std::nullopt;
    return beast::buffers_to_string(impl_->buffer.data());
}

}  // namespace kvbench
