// The host's own cost: a command's round trip over WebSocket through the real service against a
// bare Boost.Beast server that answers with a reply of the same size at once, with 1 and 8
// connections: in front of the stand-in module, which answers at once, and in front of the real
// module, whose "ErrorCode" runs on its client's dispatcher; and "/img?" of a small image over a
// kept-alive HTTP connection. Each thread keeps its connection from run to run, and its first
// request goes outside the timing, for ours and the bare server alike. At the end each round
// trip is printed over the bare server's (the median of the repetitions when there are some).
#include "tests/host/client/HostClient.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kvtest::host::HttpClient;
using kvtest::host::ServiceProcess;
using kvtest::host::WebSocketClient;

// An "ErrorCode" property request and a reply of the module's size; the stand-in's "Echo"
// answers with the request itself, so the request is padded to the reply's size.
const std::string kRequest = [] {
    std::string text = "{\"id\":\"c1\",\"cmdId\":\"17\",\"method\":\"Echo\",\"parameter\":[\"";
    std::string const tail = "\"]}";
    std::size_t const replySize = 88;  // "ErrorCode"'s styled reply with its "cmdId" line
    text.append(replySize - text.size() - tail.size(), 'x');
    return text + tail;
}();

// Each connection names a client of its own, all names of one length, so that every
// "ErrorCode" reply has the size of the first.
std::string ClientName(int threads, int thread) { return "b" + std::to_string(threads) + "_" + std::to_string(thread); }

// The real module's "ErrorCode" request.
std::string ErrorCodeRequest(const std::string& client) {
    return "{\"id\":\"" + client + "\",\"cmdId\":\"17\",\"method\":\"ErrorCode\"}";
}

// A page's first message: a client that never sent it is freed after each request, and each
// next request would pay for a new client and its worker.
std::string ActiveUIRequest(const std::string& client) {
    return "{\"id\":\"" + client + "\",\"cmdId\":\"7\",\"method\":\"ActiveUI\",\"parameter\":[\"12.0.0\"]}";
}

std::string ClientName(benchmark::State& state) { return ClientName(state.threads(), state.thread_index()); }

// The bare reference: accepts WebSocket connections and writes every message back, or the
// reply it is given in place of each message.
class BareEcho {
public:
    explicit BareEcho(std::string reply = {})
        : reply_(std::make_shared<std::string>(std::move(reply))),
          acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        Accept();
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~BareEcho() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    int Port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket socket, std::shared_ptr<const std::string> cannedReply)
            : ws(std::move(socket)), reply(std::move(cannedReply)) {}
        void Start() {
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->Read();
            });
        }
        void Read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->ws.text(self->ws.got_text());
                auto const answer = self->reply->empty() ? self->buffer.data()
                                                         : net::const_buffer(self->reply->data(), self->reply->size());
                self->ws.async_write(answer, [self](beast::error_code ec2, std::size_t) {
                    if (ec2) return;
                    self->buffer.consume(self->buffer.size());
                    self->Read();
                });
            });
        }
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::shared_ptr<const std::string> reply;
    };

    void Accept() {
        acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<Session>(std::move(socket), reply_)->Start();
            Accept();
        });
    }

    std::shared_ptr<const std::string> reply_;
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

ServiceProcess* g_service = nullptr;
BareEcho* g_echo = nullptr;
ServiceProcess* g_real = nullptr;
BareEcho* g_cannedReply = nullptr;
std::size_t g_errorCodeReplySize = 0;

std::mutex g_resultsLock;
// Per round trip, of each run of a benchmark: the runs of the most iterations are the ones the
// report shows (the short runs that size them are noise), and with repetitions their median
// is printed.
std::map<std::string, std::vector<std::pair<benchmark::IterationCount, double>>> g_microseconds;

void Record(const std::string& name, std::chrono::steady_clock::duration elapsed, benchmark::IterationCount n) {
    if (n == 0) return;
    double const us = std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(n);
    std::lock_guard<std::mutex> guard(g_resultsLock);
    g_microseconds[name].emplace_back(n, us);
}

// The median round trip of the runs of the most iterations; 0 for none.
double MedianMicroseconds(const std::string& name) {
    auto found = g_microseconds.find(name);
    if (found == g_microseconds.end() || found->second.empty()) return 0;
    benchmark::IterationCount most = 0;
    for (auto const& run : found->second) most = std::max(most, run.first);
    std::vector<double> values;
    for (auto const& run : found->second)
        if (run.first == most) values.push_back(run.second);
    std::sort(values.begin(), values.end());
    std::size_t const half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The connections of the runs, kept from one run of a benchmark to the next: the real module
// frees a client whose WebSocket closes, so a new connection per run would make each run pay
// for a new client and the start of its worker, which is not what a round trip costs.
std::mutex g_connectionsLock;
std::map<std::string, std::unique_ptr<WebSocketClient>> g_connections;

// The connection of this benchmark's thread, made when new with the opening message (if any)
// and one request, both outside the timing.
WebSocketClient* ConnectionFor(const std::string& key, int port, const std::string& opening,
                               const std::string& request, std::size_t replySize) {
    {
        std::lock_guard<std::mutex> guard(g_connectionsLock);
        auto found = g_connections.find(key);
        if (found != g_connections.end()) return found->second.get();
    }
    auto client = std::make_unique<WebSocketClient>();
    if (!client->Connect(port)) return nullptr;
    if (!opening.empty() && (!client->SendText(opening) || !client->Read(std::chrono::seconds(60)))) return nullptr;
    if (!client->SendText(request)) return nullptr;
    auto reply = client->Read(std::chrono::seconds(60));
    if (!reply || reply->bytes.size() != replySize) return nullptr;
    std::lock_guard<std::mutex> guard(g_connectionsLock);
    return (g_connections[key] = std::move(client)).get();
}

// Each thread on a connection of its own: request sent, the reply of replySize bytes read.
void RoundTrips(benchmark::State& state, const std::string& name, int port, const std::string& request,
                std::size_t replySize, const std::string& opening = {}) {
    std::string const runs = name + "/threads:" + std::to_string(state.threads());
    WebSocketClient* client =
        ConnectionFor(runs + "/" + std::to_string(state.thread_index()), port, opening, request, replySize);
    if (client == nullptr) {
        state.SkipWithError("cannot connect");
        return;
    }
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        client->SendText(request);
        auto reply = client->Read();
        if (!reply || reply->bytes.size() != replySize) {
            state.SkipWithError("no reply");
            break;
        }
    }
    if (state.thread_index() == 0) Record(runs, std::chrono::steady_clock::now() - start, state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void ImagesOverHttp(benchmark::State& state) {
    HttpClient client;
    if (!client.Connect(g_service->Port())) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = client.Request("GET", "/brv_13201023/img?id=c1&index=0");
        if (!reply || reply->status != 200) {
            state.SkipWithError("no image");
            break;
        }
        bytes += reply->body.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The service in front of the real module, with an empty SANE configuration so that no
// scanner is probed, and the size of its "ErrorCode" reply; 0 when it did not answer.
std::size_t StartRealModule(ServiceProcess& service, const std::string& work) {
    std::string const sane = work + "/sane";
    if (std::system(("mkdir -p '" + sane + "'").c_str()) != 0) return 0;
    ServiceProcess::Options options;
    options.workFolder = work + "/real";
    options.module = KV_MODULE_SO;
    options.environment["SANE_CONFIG_DIR"] = sane;
    if (!service.Start(options)) {
        std::fprintf(stderr, "the service with the real module did not start:\n%s", service.Log().c_str());
        return 0;
    }
    WebSocketClient client;
    if (!client.Connect(service.Port()) || !client.SendText(ErrorCodeRequest(ClientName(1, 0)))) return 0;
    auto reply = client.Read(std::chrono::seconds(30));
    if (!reply || reply->bytes.find("\"method\" : \"ErrorCode\"") == std::string::npos) {
        std::fprintf(stderr, "no reply to ErrorCode:\n%s", service.Log().c_str());
        return 0;
    }
    return reply->bytes.size();
}

void PrintRatios(const char* title, const std::string& ours, const std::string& reference) {
    std::printf("\n%-28s %14s %14s %8s\n", title, "service us", "bare us", "ratio");
    for (int threads : {1, 8}) {
        std::string const suffix = "/threads:" + std::to_string(threads);
        double const us = MedianMicroseconds(ours + suffix);
        double const referenceUs = MedianMicroseconds(reference + suffix);
        if (us == 0 || referenceUs == 0) continue;
        std::printf("%-28s %14.1f %14.1f %7.2fx\n", ("connections: " + std::to_string(threads)).c_str(), us,
                    referenceUs, us / referenceUs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    char folder[] = "/tmp/kv_bench_host_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string const work = folder;
    // Made before the services, so that it goes after them, on every way out of the run.
    struct RemovedAtTheEnd {
        std::string folder;
        ~RemovedAtTheEnd() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } const removed{work};
    if (std::system(("convert -size 64x48 xc:blue '" + work + "/image.png'").c_str()) != 0) return 1;

    ServiceProcess service;
    ServiceProcess::Options options;
    options.workFolder = work;
    options.module = KV_STANDIN_MODULE;
    options.environment["KV_STANDIN_NO_JOURNAL"] = "1";
    if (!service.Start(options)) {
        std::fprintf(stderr, "the service did not start:\n%s", service.Log().c_str());
        return 1;
    }
    ServiceProcess real;
    g_errorCodeReplySize = StartRealModule(real, work);
    if (g_errorCodeReplySize == 0) return 1;
    BareEcho echo;
    // The bare server answers "ErrorCode" requests with a reply of the real one's size.
    BareEcho canned(std::string(g_errorCodeReplySize, 'r'));
    g_service = &service;
    g_echo = &echo;
    g_real = &real;
    g_cannedReply = &canned;

    for (int threads : {1, 8}) {
        benchmark::RegisterBenchmark("BM_Ours_CommandRoundTrip",
                                     [](benchmark::State& s) {
                                         RoundTrips(s, "ours", g_service->Port(), kRequest, kRequest.size());
                                     })
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_Ref_BareEchoRoundTrip",
                                     [](benchmark::State& s) {
                                         RoundTrips(s, "echo", g_echo->Port(), kRequest, kRequest.size());
                                     })
            ->Threads(threads)
            ->UseRealTime();
    }
    for (int threads : {1, 8}) {
        benchmark::RegisterBenchmark("BM_Ours_ErrorCodeRoundTrip",
                                     [](benchmark::State& s) {
                                         RoundTrips(s, "errorcode", g_real->Port(), ErrorCodeRequest(ClientName(s)),
                                                    g_errorCodeReplySize, ActiveUIRequest(ClientName(s)));
                                     })
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_Ref_BareErrorCodeSizes",
                                     [](benchmark::State& s) {
                                         RoundTrips(s, "canned", g_cannedReply->Port(),
                                                    ErrorCodeRequest(ClientName(s)), g_errorCodeReplySize, ActiveUIRequest(ClientName(s)));
                                     })
            ->Threads(threads)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_Ours_ImageOverHttp", ImagesOverHttp)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    PrintRatios("stand-in echo round trip", "ours", "echo");
    PrintRatios("real ErrorCode round trip", "errorcode", "canned");
    g_connections.clear();
    service.Stop(SIGTERM);
    real.Stop(SIGTERM);
    return 0;
}
