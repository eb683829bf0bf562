/*
 * Drives the host from outside for the tests: starts it as a child process, finds and ends its
 * worker processes, and speaks WebSocket and HTTP to it over loopback, with or without TLS.
 * Starting succeeds once the service has printed its ports. The WebSocket client connects and
 * shakes hands on the caller's thread, then leaves the stream to a background thread: writes are
 * posted there and answered through promises, and received messages come back through a locked
 * inbox. The HTTP client has no thread; it runs its io context only while an exchange is under
 * way.
 */
#include "tests/host/client/HostClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/common/ScratchFolders.h"

extern char** environ;

namespace kvtest::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

tcp::endpoint Loopback(int port, bool ipv6) {
    return tcp::endpoint(net::ip::make_address(ipv6 ? "::1" : "127.0.0.1"), static_cast<unsigned short>(port));
}

// The server must present a certificate for 127.0.0.1 that the CA file vouches for.
void PrepareTls(ssl::context& context, const TlsOptions& tls) {
    context.set_verify_mode(ssl::verify_peer);
    context.load_verify_file(tls.caFile);
    // The name is fixed, so a TLS connection made to ::1 is also checked against 127.0.0.1.
    context.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
}

// The socket stays tied to io, which must outlive it.
std::optional<tcp::socket> ConnectLoopback(net::io_context& io, int port, bool ipv6) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(Loopback(port, ipv6), ec);
    if (ec) return std::nullopt;
    return socket;
}

}  // namespace

std::vector<pid_t> ScanWorkersOf(pid_t service) {
    std::vector<pid_t> workers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string const name = entry.path().filename().string();
        // atoi gives 0 for entries such as "self", so only process folders pass.
        pid_t const pid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (pid <= 0) continue;
        // "pid (name) state parent ...": the name may hold blanks and parentheses.
        std::string const stat = kvtest::ReadText("/proc/" + name + "/stat");
        // The last parenthesis ends the name. In "42 (a b) S 7 1" it is at index 7, so the state S
        // is at 9 and the parent's id 7 starts at 11. Zombies are left out, as they have ended and
        // only wait to be reaped.
        size_t const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat[close + 2] == 'Z' || std::atoi(stat.c_str() + close + 4) != service) continue;
        std::string const command = kvtest::ReadText("/proc/" + name + "/cmdline");
        // Arguments in cmdline end with a NUL. Comparing five bytes takes in that NUL, so a first
        // argument of "scanner" does not match.
        size_t const first = command.find('\0');
        if (first != std::string::npos && command.compare(first + 1, 5, std::string("scan\0", 5)) == 0)
            workers.push_back(pid);
    }
    return workers;
}

std::string ServiceExecutable() { return std::string(KV_BINARY_DIR) + "/bin/kovrane-service"; }

// ---- The service process ----

ServiceProcess::~ServiceProcess() {
    // Running() reaps a service that has already ended and clears pid_, so no signal goes to an id
    // the system may have given to another process.
    if (pid_ > 0 && Running()) {
        if (Stop(SIGTERM, 10s) < 0 && pid_ > 0) Stop(SIGKILL, 5s);
    }
}

// True means that the service has announced both ports. On a failure after the spawn the child is
// killed and reaped before the return.
bool ServiceProcess::Start(const Options& options) {
    workFolder_ = options.workFolder;
    std::filesystem::create_directories(workFolder_);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the service starts.
    if (!options.ini.empty()) std::ofstream(workFolder_ + "/KSConfiguration.ini") << options.ini;
    logFile_ = workFolder_ + "/service-stderr.log";

    std::vector<std::string> args = {options.executable.empty() ? ServiceExecutable() : options.executable,
                                     "--work-folder", workFolder_};
    if (!options.module.empty()) {
        args.push_back("--module");
        args.push_back(options.module);
    }
    // Port 0 lets the system choose a free port; the numbers really used are read from the "ports"
    // line below.
    if (options.freePorts) {
        for (const char* option : {"--port", "--tls-port"}) {
            args.push_back(option);
            args.push_back("0");
        }
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // same holds for envp and environment.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        // An inherited variable that the options also name is dropped, so that the child does not
        // get two entries for it.
        if (!options.environment.count(name)) environment.push_back(text);
    }
    for (auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    // Both ends close on exec, but the copy that dup2 makes as descriptor 1 stays open in the
    // child. The parent closes its own write end after the spawn; otherwise it would never see end
    // of stream when the service dies early.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Appending keeps the log of an earlier start in the same work folder.
    posix_spawn_file_actions_addopen(&actions, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int const spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        pid_ = -1;
        return false;
    }

    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    // Polls in steps of 100 ms so that the deadline is also checked while the service is silent.
    // Reading byte by byte stops exactly at the newline, and end of stream ends the wait early.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        char c;
        if (::read(out[0], &c, 1) != 1) break;
        if (c == '\n') break;
        line += c;
    }
    ::close(out[0]);
    // "ports 18622 18995" sets port_ to 18622 and tlsPort_ to 18995; a line without both numbers
    // counts as a failed start.
    if (std::sscanf(line.c_str(), "ports %d %d", &port_, &tlsPort_) != 2) {
        Stop(SIGKILL, 5s);
        return false;
    }
    return true;
}

// More than a query: the first call after the service has ended reaps it, keeps its exit code, or
// -1 when a signal ended it, and clears pid_. Later calls return false without touching the
// system.
bool ServiceProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

namespace {

// Live workers that the service started, by the service id in their channel name: once the
// service has gone they are no longer its children.
std::vector<pid_t> WorkersNamingService(pid_t service) {
    std::vector<pid_t> workers;
    // For service 42 the tag is "_42_", and the underscores keep 142 from matching. In
    // "kovranescan_13.2_1_42_7" the rest after the tag is "7", which passes as a counter.
    std::string const tag = "_" + std::to_string(service) + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        pid_t const pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::string const stat = kvtest::ReadText(entry.path().string() + "/stat");
        size_t const close = stat.rfind(')');
        // A zombie is passed over, so that a worker that has ended but is not yet reaped does not
        // hold up Stop.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::string const command = kvtest::ReadText(entry.path().string() + "/cmdline");
        std::vector<std::string> arguments;
        // Splits off three arguments at most. If the last one has no NUL, substr cuts the
        // oversized length to what is left.
        for (size_t from = 0; from < command.size() && arguments.size() < 3;) {
            size_t const end = command.find('\0', from);
            arguments.push_back(command.substr(from, end - from));
            from = end == std::string::npos ? command.size() : end + 1;
        }
        if (arguments.size() < 3 || arguments[1] != "scan" || arguments[2].rfind("kovranescan_13.2_", 0) != 0) continue;
        size_t const at = arguments[2].rfind(tag);
        if (at == std::string::npos) continue;
        std::string const counter = arguments[2].substr(at + tag.size());
        // Requiring a number up to the end of the name rules out a tag that matched some earlier
        // part of it.
        if (!counter.empty() && counter.find_first_not_of("-0123456789") == std::string::npos) workers.push_back(pid);
    }
    return workers;
}

}  // namespace

// Returns the exit code, or -1 when a signal ended the service or the limit ran out. Without a
// running service it sends nothing and returns the status kept from before.
int ServiceProcess::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exitStatus_;
    // Running() clears pid_ when the service ends, but the search for its workers still needs the
    // id.
    pid_t const service = pid_;
    ::kill(pid_, signal);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = !Running();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    // SIGKILL cannot be caught, so the blocking wait that reaps the child needs no limit of its
    // own.
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        exitStatus_ = -1;
    }
    // Its workers end with it; one still starting could otherwise make the test's work folder
    // again after the test has removed it. Bounded: one that stays is ended.
    auto const workersDeadline = std::chrono::steady_clock::now() + 20s;
    std::vector<pid_t> workers = WorkersNamingService(service);
    while (!workers.empty() && std::chrono::steady_clock::now() < workersDeadline) {
        std::this_thread::sleep_for(10ms);
        workers = WorkersNamingService(service);
    }
    // The list is from the last scan and is empty when all have gone in time. These processes are
    // not children of the test, so they cannot be waited for here.
    for (pid_t worker : workers) ::kill(worker, SIGKILL);
    return ended ? exitStatus_ : -1;
}

std::string ServiceProcess::Log() const {
    std::ifstream in(logFile_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- WebSocket ----

namespace {

// Hides the stream type, so that the client can hold a plain or a TLS connection in one pointer.
// The promises are shared because a caller may give up waiting while the handler that fulfils them
// is still pending.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void StartReading() = 0;
    virtual void Write(bool binary, std::string bytes, std::shared_ptr<std::promise<bool>> done) = 0;
    virtual void Close(std::shared_ptr<std::promise<void>> done) = 0;
};

// Filled by the io thread and emptied by the test's thread, both under the lock. Messages that
// came before the close stay readable after it.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<WebSocketClient::Message> messages;
    bool closed = false;
};

// Once reading has started, the stream, the queue and closing_ are used on the io thread alone,
// which is why the public calls post their work and need no lock. The inbox is held by reference
// and must outlive the channel.
template <class Stream>
class ChannelOf : public Channel {
public:
    template <class... Args>
    ChannelOf(Inbox& inbox, Args&&... args) : ws_(std::forward<Args>(args)...), inbox_(inbox) {}

    websocket::stream<Stream>& Ws() { return ws_; }

    void StartReading() override {
        net::post(ws_.get_executor(), [this] { Read(); });
    }

    void Write(bool binary, std::string bytes, std::shared_ptr<std::promise<bool>> done) override {
        net::post(ws_.get_executor(), [this, binary, bytes = std::move(bytes), done]() mutable {
            outgoing_.push_back({binary, std::move(bytes), done});
            // The stream allows one write at a time. The entry being written stays at the front
            // until it is done, so a size of 1 means that no write is under way; otherwise the
            // finished write starts the next.
            if (outgoing_.size() == 1) WriteNext();
        });
    }

    void Close(std::shared_ptr<std::promise<void>> done) override {
        net::post(ws_.get_executor(), [this, done] {
            // A second close answers at once, so that its caller does not wait for a handler that
            // will not come.
            if (closing_) {
                done->set_value();
                return;
            }
            closing_ = true;
            ws_.async_close(websocket::close_code::normal, [done](beast::error_code) { done->set_value(); });
        });
    }

private:
    struct Outgoing {
        bool binary;
        std::string bytes;
        std::shared_ptr<std::promise<bool>> done;
    };

    void Read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            std::lock_guard<std::mutex> guard(inbox_.lock);
            // Any error, the peer's ordinary close included, ends the reading for good and wakes a
            // waiting Read.
            if (ec) {
                inbox_.closed = true;
                inbox_.arrived.notify_all();
                return;
            }
            inbox_.messages.push_back({ws_.got_binary(), beast::buffers_to_string(buffer_.data())});
            // The next message would otherwise be appended to this one.
            buffer_.consume(buffer_.size());
            inbox_.arrived.notify_all();
            // Posted rather than called, so that the next read starts after the guard has released
            // the lock.
            net::post(ws_.get_executor(), [this] { Read(); });
        });
    }

    void WriteNext() {
        // The text or binary mode belongs to the stream, not to the message, so it is set before
        // each write. The buffer only refers to the bytes at the front of the queue; adding to the
        // back of a deque leaves them in place.
        ws_.binary(outgoing_.front().binary);
        ws_.async_write(net::buffer(outgoing_.front().bytes), [this](beast::error_code ec, std::size_t) {
            // A failed write is reported to its own caller, and the queue goes on, so that the
            // later callers get an answer too.
            outgoing_.front().done->set_value(!ec);
            outgoing_.pop_front();
            if (!outgoing_.empty()) WriteNext();
        });
    }

    websocket::stream<Stream> ws_;
    Inbox& inbox_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outgoing_;
    bool closing_ = false;
};

}  // namespace

// The order of the members matters: they are destroyed in reverse, so the channel goes before the
// inbox, the TLS context and the io context it uses.
struct WebSocketClient::Impl {
    net::io_context io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    ssl::context tls{ssl::context::tls_client};
    Inbox inbox;
    std::unique_ptr<Channel> channel;
    std::thread thread;
    bool upgradeRefused = false;

    template <class Stream>
    bool Handshake(websocket::stream<Stream>& ws, const std::string& host, const std::string& origin,
                   const std::string& target) {
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) request.set(http::field::origin, origin);
        }));
        beast::error_code ec;
        ws.handshake(host, target, ec);
        // Tells a server that answered the upgrade with a refusal from a connection that broke.
        upgradeRefused = ec == websocket::error::upgrade_declined;
        return !ec;
    }

    // Tries an orderly close first, then stops the io context and joins the thread before it drops
    // the channel, whose handlers use it until then. A second call finds nothing left to do. The
    // io context is not restarted, so a client serves one connection.
    void Stop() {
        bool closed = false;
        {
            // The lock is released before the wait below, because the read handler needs it to
            // finish.
            std::lock_guard<std::mutex> guard(inbox.lock);
            closed = inbox.closed;
        }
        if (channel && !closed) {
            auto done = std::make_shared<std::promise<void>>();
            auto closed = done->get_future();
            channel->Close(done);
            closed.wait_for(5s);
        }
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        channel.reset();
    }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() { impl_->Stop(); }

// Blocks until the handshake is over. The channel is stored only on success, so after a failure
// the send methods return false at once.
bool WebSocketClient::Connect(int port, const std::string& host, const std::string& origin, const TlsOptions& tls,
                              bool ipv6, const std::string& target) {
    std::string const hostHeader = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    auto socket = ConnectLoopback(impl_->io, port, ipv6);
    if (!socket) return false;
    beast::error_code ec;
    if (tls.enabled) {
        PrepareTls(impl_->tls, tls);
        auto channel = std::make_unique<ChannelOf<beast::ssl_stream<beast::tcp_stream>>>(
            impl_->inbox, beast::tcp_stream(std::move(*socket)), impl_->tls);
        channel->Ws().next_layer().handshake(ssl::stream_base::client, ec);
        if (ec || !impl_->Handshake(channel->Ws(), hostHeader, origin, target)) return false;
        impl_->channel = std::move(channel);
    } else {
        auto channel = std::make_unique<ChannelOf<beast::tcp_stream>>(impl_->inbox, std::move(*socket));
        if (!impl_->Handshake(channel->Ws(), hostHeader, origin, target)) return false;
        impl_->channel = std::move(channel);
    }
    // Keeps run() going when nothing is pending. Without it the thread could end after a failed
    // read, and a later SendText would wait out its full limit.
    impl_->work.emplace(impl_->io.get_executor());
    impl_->channel->StartReading();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return true;
}

bool WebSocketClient::UpgradeRefused() const { return impl_->upgradeRefused; }

// True means that the message was written to the connection, not that the host has handled it.
// After a time-out the message stays in the queue and may still go out.
bool WebSocketClient::SendText(const std::string& text) {
    if (!impl_->channel) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto written = done->get_future();
    impl_->channel->Write(false, text, done);
    return written.wait_for(30s) == std::future_status::ready && written.get();
}

bool WebSocketClient::SendBinary(const std::string& command, const std::string& attachment) {
    if (!impl_->channel) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto written = done->get_future();
    // A blank line separates the command from the attachment: "{}" with "abc" becomes 2 + 4 + 3 =
    // 9 bytes. The attachment may hold any bytes, NULs included.
    impl_->channel->Write(true, command + "\r\n\r\n" + attachment, done);
    return written.wait_for(60s) == std::future_status::ready && written.get();
}

std::optional<WebSocketClient::Message> WebSocketClient::Read(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(impl_->inbox.lock);
    // The predicate guards against spurious wake-ups and returns at once for a message that is
    // already there. Waiting messages are handed out before the close is reported; an empty result
    // means either a time-out or a close, which Closed() tells apart.
    impl_->inbox.arrived.wait_for(guard, limit, [&] { return !impl_->inbox.messages.empty() || impl_->inbox.closed; });
    if (impl_->inbox.messages.empty()) return std::nullopt;
    Message message = std::move(impl_->inbox.messages.front());
    impl_->inbox.messages.pop_front();
    return message;
}

bool WebSocketClient::Closed() const {
    std::lock_guard<std::mutex> guard(impl_->inbox.lock);
    return impl_->inbox.closed;
}

void WebSocketClient::Close() { impl_->Stop(); }

// ---- HTTP ----

std::string HttpResponse::Header(const std::string& name) const {
    // Exchange stores the names in lower case, so the lookup ignores the case of the name.
    auto found = headers.find(Lower(name));
    return found == headers.end() ? std::string() : found->second;
}

// Connect fills either plain or secure. The buffer lasts from one exchange to the next, since a
// read may take in bytes beyond the end of a response.
struct HttpClient::Impl {
    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer;
    int port = 0;
    bool closed = false;

    template <class Stream>
    std::optional<HttpResponse> Exchange(Stream& stream, http::request<http::string_body>& request,
                                         std::chrono::milliseconds limit) {
        http::response_parser<http::string_body> parser;
        // Beast's default limit would make a large body fail.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        bool done = false;
        beast::error_code failure;
        // Reading starts only after the whole request is written; an error in either step ends the
        // exchange. The handlers refer to local variables and must not run after the return.
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                done = true;
                return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code ec2, std::size_t) {
                failure = ec2;
                done = true;
            });
        });
        // The previous run left the context stopped, and without a restart run_for would return at
        // once.
        io.restart();
        io.run_for(limit);
        if (!done) {
            // Closing cancels the pending operation; the second run lets its handler finish while
            // the variables it refers to still exist.
            beast::get_lowest_layer(stream).close();
            io.restart();
            io.run_for(1s);
            closed = true;
            return std::nullopt;
        }
        if (failure) {
            closed = true;
            return std::nullopt;
        }
        auto& message = parser.get();
        HttpResponse response;
        response.status = message.result_int();
        // When a header is repeated, the last value stays.
        for (auto& field : message)
            response.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
        response.body = message.body();
        if (!message.keep_alive()) closed = true;
        return response;
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

bool HttpClient::Connect(int port, const TlsOptions& tls, bool ipv6) {
    impl_->port = port;
    auto socket = ConnectLoopback(impl_->io, port, ipv6);
    if (!socket) return false;
    if (tls.enabled) {
        PrepareTls(impl_->tls, tls);
        impl_->secure.emplace(beast::tcp_stream(std::move(*socket)), impl_->tls);
        beast::error_code ec;
        impl_->secure->handshake(ssl::stream_base::client, ec);
        return !ec;
    }
    impl_->plain.emplace(std::move(*socket));
    return true;
}

// Sends one request on the open connection, so that several calls can test keep-alive. An empty
// result means no connection, a failure or a time-out.
std::optional<HttpResponse> HttpClient::Request(const std::string& method, const std::string& target,
                                                const std::map<std::string, std::string>& headers,
                                                const std::string& body, std::chrono::milliseconds limit) {
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
    for (auto& [name, value] : headers) {
        // An empty "host" entry removes the header set above, which allows a request without one;
        // a value replaces it.
        if (value.empty() && Lower(name) == "host") request.erase(http::field::host);
        else request.set(name, value);
    }
    request.body() = body;
    // Adds the Content-Length. A POST without a body thus states a length of 0, while an empty GET
    // carries none.
    if (!body.empty() || method == "POST") request.prepare_payload();
    if (impl_->secure) return impl_->Exchange(*impl_->secure, request, limit);
    if (impl_->plain) return impl_->Exchange(*impl_->plain, request, limit);
    return std::nullopt;
}

// Over TLS this knows only what the last exchange found out. A plain socket is also watched for up
// to 200 ms, so a close that comes later still reads as open.
bool HttpClient::Closed() {
    if (impl_->closed) return true;
    if (!impl_->plain) return false;
    // A closed connection reads as end of stream at once.
    auto& socket = impl_->plain->socket();
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 200) == 1) {
        char c;
        // Peeking leaves the bytes for the next response; 0 is end of stream and a negative result
        // an error.
        if (::recv(socket.native_handle(), &c, 1, MSG_PEEK) <= 0) return true;
    }
    return false;
}

// Uses a fresh connection for the one request; it closes when client goes out of scope.
std::optional<HttpResponse> HttpRequest(int port, const std::string& method, const std::string& target,
                                        const std::map<std::string, std::string>& headers, const std::string& body,
                                        std::chrono::milliseconds limit) {
    HttpClient client;
    if (!client.Connect(port)) return std::nullopt;
    return client.Request(method, target, headers, body, limit);
}

}  // namespace kvtest::host
