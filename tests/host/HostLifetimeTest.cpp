// Lifetimes: a closed WebSocket reaches the module after its commands and ends its worker; the
// worker mode runs the module's worker with the application loop; SIGTERM and SIGINT shut the
// service down in order and leave no worker behind.
#include "tests/host/HostTestSupport.h"

#include <signal.h>

#include <algorithm>

namespace kvtest::host {
namespace {

class HostLifetime : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_TRUE(StartService()) << service_.Log();
    }

    // Starts a worker through the stand-in on the connection; its process id.
    pid_t StartWorker(WebSocketClient& ws) {
        EXPECT_TRUE(ws.SendText(Command("StartWorker")));
        auto reply = ws.Read(20s);
        EXPECT_TRUE(reply);
        if (!reply) return -1;
        // The worker's greeting tells that the host's worker mode ran its application loop on
        // the main thread, which the module's windows and TWAIN calls need.
        EXPECT_NE(reply->bytes.find(" main-loop\""), std::string::npos) << reply->bytes;
        auto at = reply->bytes.find("\"pid\":");
        if (at == std::string::npos) return -1;
        return static_cast<pid_t>(std::stoi(reply->bytes.substr(at + 6)));
    }

    size_t IndexOf(const std::vector<Fields>& journal, const std::string& kind, const std::string& value = {}) {
        for (size_t i = 0; i < journal.size(); ++i)
            if (journal[i][0] == kind && (value.empty() || (journal[i].size() > 1 && journal[i][1] == value))) return i;
        return journal.size();
    }
};

TEST_F(HostLifetime, ClosingAWebSocketReachesTheModuleAfterItsCommandsAndEndsItsWorker) {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    pid_t const worker = StartWorker(ws);
    ASSERT_GT(worker, 0);
    EXPECT_FALSE(ProcessGone(worker));

    // Closed while a command still runs: the close comes after it, once.
    ASSERT_TRUE(ws.SendText(Command("Slow", "500", "closing")));
    std::this_thread::sleep_for(100ms);
    ws.Close();
    ASSERT_TRUE(WaitFor([&] { return !Journal("Close").empty(); }));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(worker); }, 3s));

    auto journal = Journal();
    std::string const id = Distributed("closing")[0][kConnection];
    size_t const slow = std::find_if(journal.begin(), journal.end(),
                                     [](const Fields& f) { return f[0] == "Distribute" && f[kText].find("Slow") != std::string::npos; }) -
                        journal.begin();
    size_t const close = IndexOf(journal, "Close", id);
    EXPECT_LT(slow, close);
    EXPECT_EQ(Journal("Close").size(), 1u);
    // The connection's id is not reused by the next one.
    WebSocketClient next;
    ASSERT_TRUE(next.Connect(service_.Port()));
    ASSERT_TRUE(next.SendText(Command("Echo", "\"next\"")));
    ASSERT_TRUE(next.Read());
    EXPECT_NE(Distributed("next")[0][kConnection], id);
}

class HostShutDown : public HostLifetime, public ::testing::WithParamInterface<int> {};

TEST_P(HostShutDown, ClosesEveryConnectionThenStopsTheModuleAndExitsZero) {
    WebSocketClient first, second;
    ASSERT_TRUE(first.Connect(service_.Port()));
    ASSERT_TRUE(second.Connect(service_.Port()));
    pid_t const worker = StartWorker(first);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(second.SendText(Command("Echo", "\"second\"")));
    ASSERT_TRUE(second.Read());
    HttpClient idle;
    ASSERT_TRUE(idle.Connect(service_.Port()));
    ASSERT_TRUE(idle.Request("GET", "/brv_13201023/idle"));

    EXPECT_EQ(service_.Stop(GetParam()), 0) << service_.Log();
    EXPECT_TRUE(ProcessGone(worker));
    EXPECT_TRUE(first.Read(5s) == std::nullopt && first.Closed());
    EXPECT_TRUE(second.Read(5s) == std::nullopt && second.Closed());

    auto journal = Journal();
    std::string const firstId = Distributed("StartWorker")[0][kConnection];
    std::string const secondId = Distributed("second")[0][kConnection];
    size_t const closeFirst = IndexOf(journal, "Close", firstId);
    size_t const closeSecond = IndexOf(journal, "Close", secondId);
    size_t const stopSweep = IndexOf(journal, "DoAction", "2");
    size_t const destroy = IndexOf(journal, "DoAction", "3");
    ASSERT_LT(closeFirst, journal.size());
    ASSERT_LT(closeSecond, journal.size());
    EXPECT_LT(std::max(closeFirst, closeSecond), stopSweep);
    EXPECT_LT(stopSweep, destroy);
    EXPECT_LT(destroy, journal.size());
    EXPECT_EQ(Journal("Close").size(), 2u);  // the HTTP request's id is no WebSocket
}

INSTANTIATE_TEST_SUITE_P(Signals, HostShutDown, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(HostLifetime, AWorkerWhoseServiceIsKilledEndsAtOnce) {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    pid_t const worker = StartWorker(ws);
    ASSERT_GT(worker, 0);
    // The worker is the service's child; once the service is gone it ends on its own.
    EXPECT_EQ(service_.Stop(SIGKILL), -1);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(worker); }, 3s));
}

}  // namespace
}  // namespace kvtest::host
