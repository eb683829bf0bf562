// The service with the real module behind it, driven over real WebSocket and HTTP: the
// handshake's reply, the module's own answers by route, the permission store that
// "/RemoveAllAuthorizations" clears, and clients and workers that end with their connections
// and with the service.
#include "tests/host/RealModuleFixture.h"

#include <signal.h>

#include <filesystem>
#include <regex>

#include "KovraneScanning/LocalSecurityAuth.h"

namespace kvtest::host {
namespace {

TEST_F(HostRealModule, TheHandshakeIsAnsweredExactly) {
    WebSocketClient ws;
    auto const reply = Handshake(ws, "page");
    ASSERT_TRUE(reply) << service_.Log();
    EXPECT_FALSE(reply->binary);
    std::regex const expected(
        "\\{\n"
        "   \"id\" : \"page\",\n"
        "   \"method\" : \"ActiveUI\",\n"
        "   \"result\" : \\[ true, \"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\", \"Arvo Brevanta 13\\.2\" \\],\n"
        "\t\"cmdId\" : \"7\"\n"
        "\\}\n");
    EXPECT_TRUE(std::regex_match(reply->bytes, expected)) << reply->bytes;
}

TEST_F(HostRealModule, TheModuleAnswersEachRoute) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string contentType;
        std::string contains;
    } const cases[] = {
        {"GET", "/brv_13201023/unknown", "", 200, "text/plain", "Invalid command"},
        {"GET", "/", "", 200, "text/plain", "Invalid command"},
        {"GET", "/brv_13201023/img?index=0", "", 200, "text/plain", "Invalid command"},
        {"POST", "/brv_13201023/f/", "{\"id\":\"form\",\"method\":\"ErrorCode\",\"cmdId\":\"3\"}\r\n\r\naGVsbG8=", 200,
         "application/json", "\"method\" : \"ErrorCode\""},
        {"POST", "/brv_13201023/Scrivo", "{oops", 200, "application/json",
         "{\"request\":\"{oops\",\"code\":\"-2206\",\"message\":\"Command parse failed.\"}"},
        // Checked like "/Scrivo" but never dispatched: the host's time limit answers.
        {"POST", "/brv_13201023/vkm/x", "{\"a\":1}", 504, "", ""},
    };
    HttpClient client;
    ASSERT_TRUE(client.Connect(service_.Port()));
    for (auto& c : cases) {
        auto const started = std::chrono::steady_clock::now();
        auto reply = client.Request(c.method, c.target, {}, c.body);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, c.status) << c.target << "\n" << reply->body;
        if (!c.contentType.empty()) {
            EXPECT_EQ(reply->Header("Content-Type"), c.contentType) << c.target;
        }
        EXPECT_NE(reply->body.find(c.contains), std::string::npos) << c.target << "\n" << reply->body;
        if (c.status == 504) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << c.target;
        }
        if (client.Closed()) {
            ASSERT_TRUE(client.Connect(service_.Port()));
        }
    }
    std::string const log = ModuleLog();
    EXPECT_NE(log.find("cmd = [{\"id\":\"1\",\"method\":\"recognize\",\"parameter\":[\"/vkm/x\"]}]"), std::string::npos)
        << log;
}

TEST_F(HostRealModule, RemoveAllAuthorizationsClearsTheRealStoreOnlyForALocalPost) {
    std::string const store = work_ + "/brevanta.exception";
    std::string const path = "/brv_13201023/RemoveAllAuthorizations";
    auto remember = [&] {
        CLocalSecurityAuth answers(store);
        answers.SaveSecurityAuthResult("user", "https://site.example", "", SECURITY_AUTH_SCANNER,
                                       SECURITY_AUTH_ALWAYS_BLOCK);
        return fs::exists(store);
    };
    auto status = [&](const std::string& arguments) {
        return Curl("-o /dev/null -w '%{http_code}' " + arguments + " " + Url(path));
    };
    ASSERT_TRUE(remember());
    EXPECT_EQ(status(""), "403");
    EXPECT_EQ(status("-X POST -H 'Origin: http://evil.example'"), "403");
    EXPECT_TRUE(fs::exists(store)) << "a refused request cleared the store";

    std::string const cleared = Curl("-i -X POST " + Url(path));
    EXPECT_NE(cleared.find("HTTP/1.1 200"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("Content-Length: 0"), std::string::npos) << cleared;
    EXPECT_FALSE(fs::exists(store));
    CLocalSecurityAuth reread(store);
    reread.ReadAll();
    EXPECT_EQ(reread.FindAuthentication("user", "https://site.example", "", SECURITY_AUTH_SCANNER), SECURITY_AUTH_NONE);
}

TEST_F(HostRealModule, ClosingAWebSocketEndsItsClientAndWorker) {
    WebSocketClient ws;
    ASSERT_TRUE(Handshake(ws, "closing")) << service_.Log();
    ASSERT_TRUE(WaitFor([&] { return WorkersOf(service_.Pid()).size() == 1; }, 15s)) << ModuleLog();
    pid_t const worker = WorkersOf(service_.Pid())[0];
    // A worker that has not yet taken its client's connection waits for it for a while; the
    // session's worker is connected once it serves (its first line after accepting).
    ASSERT_TRUE(WaitFor([&] { return ServingWorkers() == 1; }, 15s)) << WorkerLog();
    ws.Close();
    auto const closed = std::chrono::steady_clock::now();
    // Generous limits for a loaded machine; the time taken goes into the test's record.
    EXPECT_TRUE(WaitFor([&] { return ModuleLog().find("Client closed, id = [closing]") != std::string::npos; }, 15s))
        << ModuleLog();
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(worker); }, 15s)) << ModuleLog() << WorkerLog();
    RecordProperty("worker_gone_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - closed).count()));
}

TEST_F(HostRealModule, SigtermMidSessionExitsZeroAndLeavesNoWorker) {
    WebSocketClient first, second;
    ASSERT_TRUE(Handshake(first, "one")) << service_.Log();
    ASSERT_TRUE(Handshake(second, "two")) << service_.Log();
    ASSERT_TRUE(WaitFor([&] { return WorkersOf(service_.Pid()).size() == 2; }, 15s)) << ModuleLog();
    // Both have taken their connections: a worker still waiting for one outlives its service
    // by its accept limit.
    ASSERT_TRUE(WaitFor([&] { return ServingWorkers() == 2; }, 15s)) << WorkerLog();
    std::vector<pid_t> const workers = WorkersOf(service_.Pid());
    EXPECT_EQ(service_.Stop(SIGTERM), 0) << service_.Log();
    for (pid_t worker : workers) EXPECT_TRUE(WaitFor([&] { return ProcessGone(worker); }, 15s)) << worker;
}

}  // namespace
}  // namespace kvtest::host
