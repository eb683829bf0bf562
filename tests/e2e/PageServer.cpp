/*
 * Runs a small HTTP server on loopback: Start opens the acceptors and then four threads that share
 * one io_context. An accepted socket becomes a Connection, which reads a request, gets its reply
 * from Answer and writes it before reading again. Answer tries a registered handler first, then
 * the report paths, then a file of the folder. Several threads can be in Answer at once, so
 * handlers and reports are reached under lock_ and the getters return copies.
 */
#include "tests/e2e/PageServer.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace kvtest::e2e {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Only plain file names of the page's folder are served: nothing else of the machine.
bool PlainName(const std::string& name) {
    // The leading dot rules out "..", and the loop below rules out "/" and "%", so a name cannot
    // climb out of the folder or reach a subfolder.
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

std::string TypeOf(const std::string& name) {
    auto ends = [&](const char* suffix) {
        std::string const s(suffix);
        // The size is checked first: for a name shorter than the suffix the subtraction would wrap
        // around.
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css";
    return "application/octet-stream";
}

}  // namespace

// The first match wins and only the first "=" splits a pair: "name=a=b&x" gives "a=b" for "name".
// For "x" it gives "", the same as for an absent name.
std::string QueryValue(const std::string& query, const std::string& name) {
    std::stringstream pairs(query);
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
        size_t const equals = pair.find('=');
        if (pair.substr(0, equals) == name) return equals == std::string::npos ? "" : pair.substr(equals + 1);
    }
    return {};
}

// One connection: requests read and answered in turn (keep-alive), each within a time limit.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, int port, std::function<PageReply(const PageRequest&)> answer)
        : stream_(std::move(socket)), port_(port), answer_(std::move(answer)) {}

    void Read() {
        // A parser takes a single message, so each request needs a new one. buffer_ stays, since
        // it may already hold the start of the next request.
        parser_.emplace();
        // 256 MiB; a longer body ends the read with an error.
        parser_->body_limit(256u << 20);
        // The limit also covers the idle wait for the next request on a kept connection.
        stream_.expires_after(std::chrono::seconds(120));
        // The pending handler's shared pointer is what keeps the connection alive; when a handler
        // starts no further operation, the object goes away.
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->Got(ec); });
    }

private:
    void Got(beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        auto& request = parser_->get();
        PageRequest asked;
        asked.method = std::string(request.method_string());
        std::string const target(request.target());
        size_t const question = target.find('?');
        // Without a "?" the position is npos and substr takes the whole target.
        asked.path = target.substr(0, question);
        asked.query = question == std::string::npos ? "" : target.substr(question + 1);
        asked.body = request.body();
        asked.port = port_;
        // The answer runs on this io thread and occupies it until it returns.
        PageReply const reply = answer_(asked);
        // async_write only refers to the response, so its handler shares ownership until the write
        // is over.
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), request.version());
        response->set(http::field::content_type, reply.contentType);
        response->set(http::field::cache_control, "no-store");
        response->body() = reply.body;
        response->keep_alive(request.keep_alive());
        // Comes after the body is set, because it derives Content-Length from it.
        response->prepare_payload();
        stream_.expires_after(std::chrono::seconds(60));
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec2, size_t) {
            if (ec2 || !response->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->Read();
        });
    }

    beast::tcp_stream stream_;
    int port_;
    std::function<PageReply(const PageRequest&)> answer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// Members are destroyed in reverse order, so the acceptors go before the io_context they use.
struct PageServer::Impl {
    net::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::thread> threads;

    // Each accept starts the next one. The handler holds references, so the acceptor and the
    // server must outlive the running threads.
    void Accept(tcp::acceptor& acceptor, int port, PageServer& server) {
        acceptor.async_accept([this, &acceptor, port, &server](beast::error_code ec, tcp::socket socket) {
            if (ec) return;  // closed: the server stops
            std::make_shared<Connection>(std::move(socket), port, [&server](const PageRequest& r) {
                return server.Answer(r);
            })->Read();
            Accept(acceptor, port, server);
        });
    }
};

PageServer::PageServer(std::string folder, int ports) : folder_(std::move(folder)), count_(ports) {}

PageServer::~PageServer() { Stop(); }

bool PageServer::Start() {
    impl_ = std::make_unique<Impl>();
    for (int i = 0; i < count_; ++i) {
        auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
        beast::error_code ec;
        // Port 0 lets the system pick a free port, which is read back once the socket is bound.
        tcp::endpoint const loopback(net::ip::make_address("127.0.0.1"), 0);
        acceptor->open(loopback.protocol(), ec);
        if (!ec) acceptor->bind(loopback, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) return false;
        ports_.push_back(acceptor->local_endpoint().port());
        // Accepting starts before the threads do, as run() returns at once when it has no work.
        // Moving the unique_ptr below leaves the acceptor at its address, so the handler's
        // reference holds.
        impl_->Accept(*acceptor, ports_.back(), *this);
        impl_->acceptors.push_back(std::move(acceptor));
    }
    // A step that the test answers may take seconds (a restart of the service): other
    // requests of the browser keep being served meanwhile.
    for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
    return true;
}

// A second call finds impl_ empty and does nothing. Must not be called from a handler, since a
// thread cannot join itself.
void PageServer::Stop() {
    if (!impl_) return;
    net::post(impl_->io, [this] {
        for (auto& acceptor : impl_->acceptors) {
            beast::error_code ignored;
            acceptor->close(ignored);
        }
    });
    // Makes run() return without waiting for open connections, which could otherwise hold the
    // joins until their time limits.
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
    impl_.reset();
}

void PageServer::On(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[path] = std::move(handler);
}

PageReply PageServer::Answer(const PageRequest& request) {
    // The handler is copied and called outside the lock, so a slow one does not block other
    // requests and may itself call On or the getters.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded before the path is looked up, so requests that end in 404 are listed too.
        requests_.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query) +
                            " " + std::to_string(request.port));
        auto found = handlers_.find(request.path);
        if (found != handlers_.end()) handler = found->second;
    }
    if (handler) return handler(request);
    if (request.method == "POST" && request.path == "/report/step") {
        Json::Value step;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(request.body);
        // Parsed before the lock is taken; malformed JSON gets a 400 and is not stored.
        if (!Json::parseFromStream(builder, in, &step, &errors)) return {400, "text/plain", errors};
        std::lock_guard<std::mutex> guard(lock_);
        steps_.push_back(step);
        return {};
    }
    if (request.method == "POST" && request.path == "/report/log") {
        std::lock_guard<std::mutex> guard(lock_);
        log_ = request.body;
        return {};
    }
    if (request.method == "POST" && request.path == "/report/bytes") {
        std::lock_guard<std::mutex> guard(lock_);
        // A later report under the same name replaces the earlier one.
        bytes_[QueryValue(request.query, "name")] = request.body;
        return {};
    }
    if (request.method == "GET" && request.path.size() > 1 && PlainName(request.path.substr(1))) {
        // The path keeps its leading "/", which joins it to the folder.
        std::ifstream in(folder_ + request.path, std::ios::binary);
        if (in) return {200, TypeOf(request.path), std::string(std::istreambuf_iterator<char>(in), {})};
    }
    return {404, "text/plain", "not found"};
}

std::vector<Json::Value> PageServer::Steps() const {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
}

Json::Value PageServer::Step(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Json::Value& step : steps_)
        if (step["step"].asString() == name) return step;
    return Json::Value();
}

std::string PageServer::PageLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::string PageServer::Bytes(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = bytes_.find(name);
    // An unknown name and an empty body both give an empty string.
    return found == bytes_.end() ? std::string() : found->second;
}

std::vector<std::string> PageServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

}  // namespace kvtest::e2e
