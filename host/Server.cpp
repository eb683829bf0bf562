/*
 * Accepts plain and TLS connections on loopback, passes their HTTP requests and WebSocket messages
 * to the module and carries its answers back. A Listener hands the accepted sockets to the I/O
 * contexts in turn; an HttpSession reads requests and, on an upgrade, moves its stream into a
 * WebSocketSession. Both sessions take an id from the connection table, post distributeCommand to
 * a SerialExecutor and get the answer through Deliver, under the lock shared with the socket's
 * executor. Server owns contexts, threads and listeners: open the ports first, then call Start,
 * StopAccepting and Stop in that order.
 */
#include "host/Server.h"

#include "host/ConnectionExecutor.h"
#include "host/Connections.h"
#include "host/HostLog.h"
#include "host/HttpRules.h"
#include "host/WebSocketMessage.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kv::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Bounds the TLS handshake, the wait for a request and the write of a response. A WebSocket
// replaces it with the timeouts of its own stream.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr const char* kServerName = "kovrane-service";

// Where a connection came in: the scheme and port that make the service's own origin.
struct Listening {
    unsigned short port = 0;
    bool tls = false;
};

// Copies no characters: the result is valid only as long as the header field it views.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// The request's particulars that the module gets with every command.
struct RequestSource {
    int socketId = 0;
    std::string origin;
};

// The presence of Origin is passed apart from its value, because an absent header and an empty one
// both give an empty view.
RequestSource SourceOf(const http::request<http::string_body>& request, int socketId) {
    auto origin = request.find(http::field::origin);
    auto referer = request.find(http::field::referer);
    RequestSource source;
    source.socketId = socketId;
    source.origin = RequestOrigin(origin != request.end() ? View(origin->value()) : std::string_view(),
                                  origin != request.end(),
                                  referer != request.end() ? View(referer->value()) : std::string_view());
    return source;
}

// A request without a Host header counts as not allowed.
bool HostAllowed(const http::request<http::string_body>& request) {
    auto host = request.find(http::field::host);
    return host != request.end() && IsLoopbackHostHeader(View(host->value()));
}

// Serves one connection after its upgrade. Reading and writing go on independently, and their
// pending handlers hold shared pointers that keep the session alive. Answers come from other
// threads through Deliver, so the outgoing queue is touched only under lock_, which the socket's
// executor also takes around the handlers.
template <class Stream>
class WebSocketSession : public Peer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Stream&& stream, ServiceContext& context, RequestSource source,
                     std::shared_ptr<ConnectionLock> lock)
        : ws_(std::move(stream)), context_(context), source_(std::move(source)), lock_(std::move(lock)),
          executor_(SerialExecutor::Make(context.pool)) {}

    void Start(http::request<http::string_body> upgrade) {
        upgrade_ = std::move(upgrade);
        // The HTTP session left its 60 second deadline on this TCP stream. It must go, or it would
        // compete with the WebSocket stream's own timeouts set next.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The decorator has to be in place before async_accept, since it shapes the handshake
        // response.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, kServerName); }));
        ws_.read_message_max(context_.settings.maxRequestSize);
        ws_.async_accept(upgrade_, beast::bind_front_handler(&WebSocketSession::OnAccept, this->shared_from_this()));
    }

    // Under the connection's lock the answer is queued and, when no write is under way, its
    // write starts here: the socket takes it at once, without a wait for an I/O thread.
    bool Deliver(int connectionId, Answer answer) override {
        std::lock_guard<ConnectionLock> hold(*lock_);
        // True means queued, not sent. Until the handshake is done id_ is 0, and after Closed the
        // flag is set, so an answer for another id or a finished connection is reported as
        // undelivered.
        if (connectionId != id_ || closed_.load()) return false;
        Queue(std::move(answer));
        return true;
    }

    // May be called from another thread, hence the post to the stream's executor. It cuts the TCP
    // connection without a WebSocket closing handshake; the pending read then fails, and OnRead
    // does the clean-up through Closed.
    void Close() override {
        net::post(ws_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    // The frame type is kept with the bytes because it is set on the stream only when this
    // message's own write starts.
    struct Outgoing {
        bool binary;
        std::string bytes;
    };

    void OnAccept(beast::error_code ec) {
        if (ec) {
            HostLog(LogLevel::Info, "WebSocket handshake failed: %s", ec.message().c_str());
            return;
        }
        // The id is taken only after a successful handshake, so a failed one leaves nothing in the
        // table and the module is not told of a close.
        id_ = Connections().Add(this->shared_from_this(), true);
        Read();
    }

    void Read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big)
                HostLog(LogLevel::Error, "WebSocket connection %d: a message above the limit of %llu bytes", id_,
                        static_cast<unsigned long long>(context_.settings.maxRequestSize));
            Closed();
            return;
        }
        std::string message = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer. Without this the next command would begin with the
        // bytes of the last one.
        buffer_.consume(buffer_.size());
        // The next read starts as soon as the command is queued, not when the module has finished
        // it. After a refused command there is no further read, as the close is already under way.
        if (!Dispatch(ws_.got_binary(), std::move(message))) return;
        Read();
    }

    // A text message is a command; a binary one a command, CR LF CR LF and its attachment.
    bool Dispatch(bool binary, std::string message) {
        WebSocketCommand split;
        // distributeCommand takes the command as a C string, which would end at the first NUL. The
        // attachment travels with its size instead.
        if (!SplitWebSocketMessage(binary, std::move(message), &split)) {
            HostLog(LogLevel::Error, "WebSocket connection %d: a command holding a NUL byte; closing", id_);
            ws_.async_close(websocket::close_reason(websocket::close_code::bad_payload, "command holds a NUL byte"),
                            [self = this->shared_from_this()](beast::error_code) { self->Closed(); });
            return false;
        }
        // During shut-down messages are still read but dropped without an answer; true keeps the
        // read loop going.
        if (context_.stopping.load()) return true;
        // The task owns copies of the source and the split message, so the pointers it passes stay
        // valid for the whole call even if the session is gone by then.
        executor_->Post([&context = context_, id = id_, source = source_, command = std::move(split.text),
                         data = std::move(split.data), hasData = split.hasData] {
            // Tested when the task runs, not when it is queued: the module may be closed in
            // between.
            if (context.moduleClosed.load()) return;
            // The third argument is 1 here and 0 for HTTP, and the fourth, which is the body
            // there, is null. A message without an attachment gives a null pointer, one with an
            // empty attachment a non-null pointer and size 0.
            context.module.distributeCommand(id, &Connections(), 1, command.c_str(), nullptr,
                                             hasData ? data.data() : nullptr, static_cast<int>(data.size()),
                                             kBrowserType, &ConnectionTable::SendBack, source.socketId,
                                             source.origin.c_str());
        });
        return true;
    }

    // A reply with a binary result goes out as one binary message: text, CR LF CR LF, bytes.
    void Queue(Answer answer) {
        if (closed_.load()) return;
        // For example, the text "ok" with 3 bytes of data becomes one binary message of 2 + 4 + 3
        // = 9 bytes.
        Outgoing message{answer.hasData, std::move(answer.text)};
        if (answer.hasData) {
            message.bytes.append(kAttachmentSeparator);
            message.bytes.append(answer.data);
        }
        outgoing_.push_back(std::move(message));
        // The message being written stays at the front of the queue. Size 1 therefore means that
        // no write was under way; at size 2 or more OnWrite will get to this message, as the
        // stream allows one write at a time.
        if (outgoing_.size() == 1) Write();
    }

    void Write() {
        ws_.binary(outgoing_.front().binary);
        // The write refers to the bytes in the queue without copying them. Appending to a deque
        // does not move its elements, so later answers may be queued meanwhile.
        ws_.async_write(net::buffer(outgoing_.front().bytes),
                        beast::bind_front_handler(&WebSocketSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t) {
        if (ec) {
            outgoing_.clear();
            Closed();
            return;
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) Write();
    }

    // Once per connection: the module hears of the close after every command it was given.
    void Closed() {
        // A failed read and a failed write may both end here; the exchange lets only the first go
        // on. Id 0 was never in the table.
        if (closed_.exchange(true) || id_ == 0) return;
        Connections().Remove(id_);
        executor_->Post([&context = context_, id = id_] {
            if (!context.moduleClosed.load()) context.module.closeWebSocket(id);
        });
    }

    websocket::stream<Stream> ws_;
    ServiceContext& context_;
    RequestSource source_;
    std::shared_ptr<ConnectionLock> lock_;  // the one its socket's executor takes
    // One executor for the whole session: the final closeWebSocket is queued behind the commands
    // posted before it.
    std::shared_ptr<SerialExecutor> executor_;
    http::request<http::string_body> upgrade_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outgoing_;
    // 0 until the handshake succeeds, then fixed for the session's life.
    int id_ = 0;
    std::atomic<bool> closed_{false};
};

// Handles one request at a time: Read, OnRead, Handle, then OnAnswer or OnTimeout, Respond, Write,
// OnWrite and back to Read. No read is pending while the module works, so a request sent early
// waits in buffer_ or in the socket. The handler of the current step holds the shared pointer that
// keeps the session alive; a step that starts nothing new ends the session.
template <class Stream>
class HttpSession : public Peer, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // The trailing arguments build the stream: a socket for plain, a socket and the TLS context
    // for TLS. The timer takes the stream's executor, so OnTimeout runs under the same lock as the
    // other handlers; stream_ must stay declared before timer_ for that.
    template <class... StreamArgs>
    HttpSession(ServiceContext& context, Listening where, int socketId, std::shared_ptr<ConnectionLock> lock,
                StreamArgs&&... streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...), context_(context), where_(where), socketId_(socketId),
          lock_(std::move(lock)), timer_(stream_.get_executor()) {}

    void Run() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) {
                                            HostLog(LogLevel::Info, "TLS handshake failed: %s", ec.message().c_str());
                                            return;
                                        }
                                        self->Read();
                                    });
        } else {
            Read();
        }
    }

    bool Deliver(int connectionId, Answer answer) override {
        std::lock_guard<ConnectionLock> hold(*lock_);
        // Answer and time-out race for the same request, and the lock decides which is first. If
        // the time-out for id 7 wins, it sets pendingId_ to 0, and Deliver(7) compares 0 with 7
        // and returns false.
        if (pendingId_.load() != connectionId) return false;
        OnAnswer(connectionId, std::move(answer));
        return true;
    }

    void Close() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { beast::get_lowest_layer(self->stream_).close(); });
    }

private:
    using Response = http::response<http::string_body>;

    void Read() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(context_.settings.maxRequestSize);
        // Covers both the idle time between requests on a kept connection and the arrival of the
        // request itself.
        beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        // The peer closed between two requests, which is the normal end of a kept connection.
        if (ec == http::error::end_of_stream) {
            Shutdown();
            return;
        }
        if (ec == http::error::body_limit) {
            HostLog(LogLevel::Error, "HTTP request above the limit of %llu bytes",
                    static_cast<unsigned long long>(context_.settings.maxRequestSize));
            request_ = {};
            // The rest of the body is still unread and would be taken for the next request, so the
            // connection ends after this answer.
            keepAlive_ = false;
            Respond(http::status::payload_too_large, "text/plain", "Request too large");
            return;
        }
        // On other errors, the idle limit among them, nothing new is started: the last shared
        // pointer goes and the socket closes with the session.
        if (ec) return;
        request_ = parser_->release();
        keepAlive_ = request_.keep_alive();
        auto origin = request_.find(http::field::origin);
        hasOrigin_ = origin != request_.end();
        originHeader_ = hasOrigin_ ? std::string(origin->value()) : std::string();

        // A page on another name for this machine (DNS rebinding) never reaches the module.
        if (!HostAllowed(request_)) {
            Respond(http::status::forbidden, "text/plain", "Forbidden");
            return;
        }
        if (websocket::is_upgrade(request_)) {
            if (context_.stopping.load()) {
                Respond(http::status::service_unavailable, "text/plain", "Service stopping");
                return;
            }
            // The stream moves out, so this session must not use it afterwards and ends when the
            // handler returns. The socket id and the lock go along, as the connection stays the
            // same. SourceOf reads the headers here, before Start takes the request.
            auto session = std::make_shared<WebSocketSession<Stream>>(std::move(stream_), context_,
                                                                      SourceOf(request_, socketId_), lock_);
            session->Start(std::move(request_));
            return;
        }
        Handle();
    }

    // Requests that are refused or answered here leave before Add, so they need neither an id nor
    // a timer to clean up.
    void Handle() {
        if (request_.method() == http::verb::options) {
            Preflight();
            return;
        }
        if (request_.method() != http::verb::get && request_.method() != http::verb::post) {
            Respond(http::status::method_not_allowed, "text/plain", "Method not allowed");
            return;
        }
        std::string target(request_.target());
        // Kept in a member because OnAnswer later picks the content type by it. The module gets
        // the whole target, not this route.
        route_ = ModuleRoutePath(target);
        // On this route a GET is refused whatever its origin. A POST passes without an Origin
        // header or with the service's own origin for this scheme and port; with a foreign one it
        // is refused.
        if (IsRemoveAllAuthorizations(route_) &&
            (request_.method() != http::verb::post ||
             (hasOrigin_ && !IsOwnOrigin(originHeader_, where_.tls, where_.port)))) {
            HostLog(LogLevel::Info, "refused %s %s from origin \"%s\"", std::string(request_.method_string()).c_str(),
                    target.c_str(), originHeader_.c_str());
            Respond(http::status::forbidden, "text/plain", "Forbidden");
            return;
        }
        if (context_.stopping.load()) {
            Respond(http::status::service_unavailable, "text/plain", "Service stopping");
            return;
        }
        // The module gets the body as a NUL-terminated text: one holding a NUL byte would
        // reach it cut short.
        std::string body = std::move(request_.body());
        if (body.find('\0') != std::string::npos) {
            Respond(http::status::bad_request, "text/plain", "The request body holds a NUL byte");
            return;
        }

        int const id = Connections().Add(this->shared_from_this(), false);
        // Must come before the post below: the module may answer on another thread at once, and
        // Deliver would still find 0 and drop the answer.
        pendingId_.store(id);
        timer_.expires_after(std::chrono::seconds(context_.settings.httpTimeoutSeconds));
        // Cancelling cannot recall a handler that is already queued with success. The captured id
        // covers this: if request 7 is answered and 8 is pending, OnTimeout(7) does nothing.
        timer_.async_wait([self = this->shared_from_this(), id](beast::error_code ec) {
            if (!ec) self->OnTimeout(id);
        });
        // While the module works, timer_ alone limits the wait, which may be longer than the idle
        // limit.
        beast::get_lowest_layer(stream_).expires_never();
        // Each request has its connection id and executor of its own.
        SerialExecutor::Make(context_.pool)
            ->Post([&context = context_, id, source = SourceOf(request_, socketId_), target = std::move(target),
                    body = std::move(body)] {
                if (context.moduleClosed.load()) return;
                context.module.distributeCommand(id, &Connections(), 0, target.c_str(), body.c_str(), nullptr, 0,
                                                 kBrowserType, &ConnectionTable::SendBack, source.socketId,
                                                 source.origin.c_str());
            });
    }

    void OnAnswer(int connectionId, Answer answer) {
        if (pendingId_.load() != connectionId) return;  // late, after the time-out: dropped
        // Ends the wait before the response is written, so that the time-out cannot send a second
        // one.
        Finish(connectionId);
        // An answer with data is sent according to its route. For "/img?" and "/file?p=" the data
        // alone is the body and the text is left out; elsewhere the body is the text, the
        // separator and the data, as in a binary WebSocket message.
        if (!answer.hasData) {
            // Worked out before the call, because the order in which arguments are evaluated is
            // not fixed and the text might already have been moved away.
            const char* const type = TextContentType(answer.text);
            Respond(http::status::ok, type, std::move(answer.text));
        } else if (route_.starts_with("/img?")) {
            Respond(http::status::ok, "image/png", std::move(answer.data));
        } else if (route_.starts_with("/file?p=")) {
            Respond(http::status::ok, "application/octet-stream", std::move(answer.data));
        } else {
            std::string bytes = std::move(answer.text);
            bytes.append(kAttachmentSeparator);
            bytes.append(answer.data);
            Respond(http::status::ok, "application/octet-stream", std::move(bytes));
        }
    }

    void OnTimeout(int connectionId) {
        if (pendingId_.load() != connectionId) return;
        Finish(connectionId);
        HostLog(LogLevel::Info, "HTTP request %d not answered within %u s", connectionId,
                context_.settings.httpTimeoutSeconds);
        // The module's call is not cancelled, only its answer is ignored. The connection can still
        // serve further requests if the client asked to keep it.
        Respond(http::status::gateway_timeout, "text/plain", "The service did not answer in time");
    }

    // The request's id leaves the table, so that a second answer for it finds nothing.
    void Finish(int connectionId) {
        pendingId_.store(0);
        Connections().Remove(connectionId);
        // The cancelled wait completes with an error, which its handler ignores. When OnTimeout
        // calls this the wait is already over and nothing happens.
        timer_.cancel();
    }

    // Answers a browser's CORS preflight without the module. The requested headers are echoed
    // back, and private network access is granted only if the request asks for it with "true".
    void Preflight() {
        Response response{http::status::no_content, request_.version()};
        Decorate(response);
        response.set(http::field::access_control_allow_methods, "GET, POST");
        auto headers = request_.find(http::field::access_control_request_headers);
        if (headers != request_.end()) response.set(http::field::access_control_allow_headers, headers->value());
        auto privateNetwork = request_.find("Access-Control-Request-Private-Network");
        if (privateNetwork != request_.end() && beast::iequals(privateNetwork->value(), "true"))
            response.set("Access-Control-Allow-Private-Network", "true");
        // The response depends on these two request headers, so a cache must not reuse it for
        // other values.
        response.set(http::field::vary, "Origin, Access-Control-Request-Headers");
        Write(std::move(response));
    }

    void Decorate(Response& response) {
        response.set(http::field::server, kServerName);
        // Names the request's own origin instead of a wildcard; a request without an Origin header
        // gets no CORS header.
        if (hasOrigin_) response.set(http::field::access_control_allow_origin, originHeader_);
        response.keep_alive(keepAlive_);
    }

    void Respond(http::status status, const char* contentType, std::string body) {
        // Beast writes HTTP/1.1 as 11, the fallback when the request carries no version.
        Response response{status, request_.version() ? request_.version() : 11};
        Decorate(response);
        response.set(http::field::content_type, contentType);
        response.body() = std::move(body);
        // Sets Content-Length from the body, so it has to follow the assignment. Without the
        // length a client could not tell where the response ends on a kept connection.
        response.prepare_payload();
        Write(std::move(response));
    }

    void Write(Response response) {
        // async_write only refers to the message, so the member keeps it alive until OnWrite.
        response_ = std::make_shared<Response>(std::move(response));
        // Handle switched the deadline off for the module's work; the write needs one again.
        beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
        http::async_write(stream_, *response_,
                          beast::bind_front_handler(&HttpSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t) {
        // Read before the reset, which destroys the response.
        bool const close = !response_->keep_alive();
        response_.reset();
        if (ec) return;
        if (close) {
            Shutdown();
            return;
        }
        // The next request is read only after this response is fully written, which keeps
        // responses in the order of their requests.
        Read();
    }

    // With TLS the closing exchange gets 5 seconds, and its empty handler exists to hold the
    // session until then. A plain connection closes just its sending side, so that the peer can
    // read the last response; the socket itself closes with the session.
    void Shutdown() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream_;
    ServiceContext& context_;
    Listening where_;
    int socketId_;
    std::shared_ptr<ConnectionLock> lock_;  // the one its socket's executor takes
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    std::shared_ptr<Response> response_;
    std::string route_;
    std::string originHeader_;
    bool hasOrigin_ = false;
    bool keepAlive_ = true;
    // The id of the request waiting for the module, or 0 when none is.
    std::atomic<int> pendingId_{0};
};

// Keeps one accept under way at a time, with its socket and lock in pending_ and pendingLock_. The
// TLS context is null for a plain port and is not owned: it must outlive the listener's accepting.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Accepts on the first context; each connection goes to the next context in turn.
    Listener(const std::vector<std::unique_ptr<net::io_context>>& contexts, ServiceContext& context, Listening where,
             ssl::context* tls)
        : contexts_(contexts), acceptor_(net::make_strand(*contexts.front())), context_(context), where_(where),
          tls_(tls) {}

    bool Open(const tcp::endpoint& endpoint, beast::error_code& ec) {
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) return false;
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        // Keeps this socket to IPv6, so that it does not claim the port's IPv4 side, which the
        // other listener holds.
        if (endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true), ec);
        if (ec) return false;
        acceptor_.bind(endpoint, ec);
        if (ec) return false;
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    }

    unsigned short Port() const {
        beast::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }
    // Sessions copy where_ when they are created, so this must be called before the first Accept.
    void SetPort(unsigned short port) { where_.port = port; }

    // A socket is bound to its executor when it is built, so the context is chosen before the
    // connection arrives. With three contexts the accepts go to 0, 1, 2, 0 and so on.
    void Accept() {
        auto executor = MakeConnectionExecutor(*contexts_[nextContext_++ % contexts_.size()]);
        pendingLock_ = executor.Lock();
        pending_.emplace(executor);
        acceptor_.async_accept(*pending_, beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
    }

    // The promise is held by reference, so the caller must keep it until it is set. Closing the
    // acceptor aborts the pending accept, which ends the chain in OnAccept.
    void Stop(std::promise<void>& done) {
        net::post(acceptor_.get_executor(), [self = shared_from_this(), &done] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            done.set_value();
        });
    }

private:
    void OnAccept(beast::error_code ec) {
        tcp::socket socket = std::move(*pending_);
        pending_.reset();
        std::shared_ptr<ConnectionLock> lock = std::move(pendingLock_);
        // The second test catches an accept that succeeded just before Stop closed the acceptor;
        // its socket is dropped. Other errors are logged and accepting goes on.
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            HostLog(LogLevel::Error, "accept failed: %s", ec.message().c_str());
        } else {
            int socketId = ++context_.nextSocketId;
            // Events go out as small writes in a row; Nagle would hold each behind the peer's delayed ACK.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls_)
                std::make_shared<HttpSession<TlsStream>>(context_, where_, socketId, lock, std::move(socket), *tls_)
                    ->Run();
            else
                std::make_shared<HttpSession<PlainStream>>(context_, where_, socketId, lock, std::move(socket))->Run();
        }
        Accept();
    }

    const std::vector<std::unique_ptr<net::io_context>>& contexts_;
    std::size_t nextContext_ = 0;  // only the acceptor's strand uses it
    tcp::acceptor acceptor_;
    ServiceContext& context_;
    Listening where_;
    ssl::context* tls_;
    // The socket of the accept under way, on the executor of the connection it becomes.
    std::optional<tcp::socket> pending_;
    std::shared_ptr<ConnectionLock> pendingLock_;
};

}  // namespace

// The contexts are declared first because signals is built on the first of them, and because
// signals, guards and listeners must be destroyed before the contexts they use.
struct Server::Impl {
    // One I/O context per I/O thread: a thread waits for its own connections' sockets and runs
    // their completions itself, where threads sharing one context kept waking one another to
    // hand the wait for the sockets over.
    static std::vector<std::unique_ptr<net::io_context>> MakeContexts(unsigned count) {
        std::vector<std::unique_ptr<net::io_context>> contexts;
        // A count of 0 still gives one context, since the acceptors and signals need
        // contexts.front(). The 1 is Asio's hint that a single thread runs the context.
        for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) contexts.push_back(std::make_unique<net::io_context>(1));
        return contexts;
    }

    Impl(ServiceContext& context, unsigned ioThreads)
        : context(context), contexts(MakeContexts(ioThreads)), signals(*contexts.front(), SIGINT, SIGTERM) {
        for (auto& io : contexts) keepRunning.push_back(net::make_work_guard(*io));
    }

    int Open(int port, ssl::context* tls, std::string& error) {
        Listening where{static_cast<unsigned short>(port), tls != nullptr};
        auto v4 = std::make_shared<Listener>(contexts, context, where, tls);
        beast::error_code ec;
        if (!v4->Open(tcp::endpoint(net::ip::make_address("127.0.0.1"), where.port), ec)) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
            return -1;
        }
        where.port = v4->Port();
        // With port 0 the system picks one, say 40123. Sessions need that number to recognise
        // their own origin, and the IPv6 listener below asks for the same one.
        v4->SetPort(where.port);
        listeners.push_back(v4);
        auto v6 = std::make_shared<Listener>(contexts, context, where, tls);
        if (v6->Open(tcp::endpoint(net::ip::make_address("::1"), where.port), ec))
            listeners.push_back(v6);
        else
            HostLog(LogLevel::Info, "no IPv6 listener on [::1]:%u: %s", where.port, ec.message().c_str());
        return where.port;
    }

    ServiceContext& context;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Each context runs until Stop, also while none of its connections is open.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    net::signal_set signals;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<ssl::context>> tlsContexts;
    std::vector<std::thread> threads;
    std::thread signalThread;
};

Server::Server(ServiceContext& context, unsigned ioThreads) : impl_(std::make_unique<Impl>(context, ioThreads)) {}

Server::~Server() { Stop(); }

int Server::OpenPlain(int port, std::string& error) { return impl_->Open(port, nullptr, error); }

int Server::OpenTls(int port, const std::string& certificateFile, const std::string& keyFile, std::string& error) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    tls->use_certificate_chain_file(certificateFile, ec);
    if (ec) {
        error = "cannot read the certificate " + certificateFile + ": " + ec.message();
        return -1;
    }
    tls->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        error = "cannot read the key " + keyFile + ": " + ec.message();
        return -1;
    }
    int chosen = impl_->Open(port, tls.get(), error);
    // The listeners hold the plain pointer; moving the unique_ptr does not change the address. On
    // failure no listener was kept, so the context may go.
    if (chosen >= 0) impl_->tlsContexts.push_back(std::move(tls));
    return chosen;
}

void Server::Start(std::function<void()> onSignal) {
    // The wait is not renewed, so only the first signal is handled. The handler uses this, so the
    // Server must stay in place until the threads are joined.
    impl_->signals.async_wait([this, onSignal = std::move(onSignal)](beast::error_code ec, int number) {
        if (ec) return;
        HostLog(LogLevel::Info, "signal %d: shutting down", number);
        // The shut-down calls into the module and waits: never on an I/O thread.
        impl_->signalThread = std::thread(onSignal);
    });
    // Only listeners opened before this point start accepting. Their handlers wait until the
    // threads below run the contexts.
    for (auto& listener : impl_->listeners) listener->Accept();
    for (auto& io : impl_->contexts) impl_->threads.emplace_back([&io] { io->run(); });
}

// Needs the I/O threads running, because they carry out the posted closes; after Stop, with
// listeners left, the wait would not end. A second call finds an empty list and returns.
void Server::StopAccepting() {
    std::vector<std::promise<void>> done(impl_->listeners.size());
    std::vector<std::future<void>> closed;
    for (auto& promise : done) closed.push_back(promise.get_future());
    for (size_t i = 0; i < impl_->listeners.size(); ++i) impl_->listeners[i]->Stop(done[i]);
    for (auto& future : closed) future.wait();
    impl_->listeners.clear();
}

void Server::Stop() {
    if (!impl_) return;
    // Handlers still queued are not run, so answers not yet written are lost. Stop must not be
    // called on an I/O thread, which would then join itself.
    for (auto& io : impl_->contexts) io->stop();
    for (auto& thread : impl_->threads)
        if (thread.joinable()) thread.join();
    impl_->threads.clear();
    // When the signal callback itself calls Stop, its thread cannot join itself; a later call from
    // another thread, such as the one in the destructor, does it.
    if (impl_->signalThread.joinable() && impl_->signalThread.get_id() != std::this_thread::get_id())
        impl_->signalThread.join();
}

}  // namespace kv::host
