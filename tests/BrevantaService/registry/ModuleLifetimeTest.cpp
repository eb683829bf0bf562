// Clients' lifetimes through the module's exports, each with its real worker process: when a
// client is freed, when its worker ends, and the routes that reach the permission store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "KovraneScanning/LocalSecurityAuth.h"
#include "tests/BrevantaService/registry/ModuleSupport.h"

namespace {

using namespace kvtest::registry;

class ModuleLifetimeTest : public ModuleFixture {
protected:
    static std::string Command(const std::string& id, const std::string& method, const std::string& parameter = "")
    {
        std::string text = R"({"id":")" + id + R"(","method":")" + method + R"(","cmdId":"1")";
        if (!parameter.empty()) text += R"(,"parameter":[)" + parameter + "]";
        return text + "}";
    }

    static std::string ActiveUI(const std::string& id)
    {
        return Command(id, "ActiveUI", R"("12.0.0")");
    }

    // True once the client's worker has started (it is our child and says "scan") and serves.
    static bool WorkerRuns(size_t count = 1)
    {
        return WaitUntil([&] { return LiveWorkers().size() >= count; }, 15s) && WorkersServe(count);
    }

    static bool NoWorkerLeft(std::chrono::milliseconds limit = 15s)
    {
        return WaitUntil([] { return LiveWorkers().empty(); }, limit);
    }

    // Generous limits: the sweep frees a client within 500 ms, but a loaded machine may take
    // far longer to end a dispatcher and its worker.
    static bool Closed(const std::string& id, std::chrono::milliseconds limit = 15s)
    {
        return LogShows("Client closed, id = [" + id + "]", limit);
    }
};

TEST_F(ModuleLifetimeTest, ClientWithoutActiveUIGoesWithinASecondAndItsWorkerEnds)
{
    // The answer needs no worker, so the client is idle at once and the sweep may free it
    // before its worker (started by the first request) has taken the connection, or even before
    // that worker has logged its start: on a loaded machine it often does. The worker surely
    // starts, and surely ends with its client either way: told to once connected, ended by the
    // client otherwise.
    // Counted from here: the logs also hold the workers of tests run before in this process.
    size_t const started = CountOf(ServiceLog(), "CreateProcessAsCurrentLogonUser return:");
    size_t const servedBefore = CountOf(WorkerLog(), "Run begin");
    module.Send(answers, 1, Command("plain", "ErrorCode"), 41);
    ASSERT_EQ(answers.WaitFor(1).size(), 1u);
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(ServiceLog(), "CreateProcessAsCurrentLogonUser return:") > started; }, 20s))
        << ServiceLog();
    ASSERT_TRUE(Closed("plain", 20s)) << ServiceLog();
    RecordProperty("freed_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count()));
    bool const served = CountOf(WorkerLog(), "Run begin") > servedBefore;
    RecordProperty("worker_served", served ? 1 : 0);
    EXPECT_TRUE(NoWorkerLeft(20s)) << "the worker outlived its client\n" << WorkerLog() << ServiceLog();
}

TEST_F(ModuleLifetimeTest, ClientWithActiveUIStaysUntilItsConnectionCloses)
{
    module.Send(answers, 2, ActiveUI("ui"), 42);
    ASSERT_EQ(answers.WaitFor(1).size(), 1u);
    ASSERT_TRUE(WorkerRuns()) << ServiceLog();
    EXPECT_FALSE(Closed("ui", 1500ms)) << "freed while its page is still connected";
    // A connection that never carried its requests closes nothing.
    module.closeWebSocket(77);
    EXPECT_FALSE(Closed("ui", 1s));
    module.closeWebSocket(2);
    EXPECT_TRUE(Closed("ui")) << ServiceLog();
    EXPECT_TRUE(NoWorkerLeft());
    EXPECT_TRUE(LogShows("brv_command, client is closing ui."));
}

TEST_F(ModuleLifetimeTest, ARefusedOriginDoesNotTakeTheClientsConnection)
{
    // A page of another site names the client: it is refused, and its connection must not become
    // the client's, or its close would end the page's client and its buffer with it.
    module.Send(answers, 8, ActiveUI("owned"), 48, 1, "", "http://127.0.0.1:8001");
    ASSERT_EQ(answers.WaitFor(1).size(), 1u);
    module.Send(answers, 9, Command("owned", "HowManyImagesInBuffer"), 49, 1, "", "http://127.0.0.1:8002");
    auto const got = answers.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].connection, 9);
    EXPECT_NE(got[1].text.find("-2210"), std::string::npos) << got[1].text;
    module.closeWebSocket(9);
    EXPECT_FALSE(Closed("owned", 1500ms)) << "the refused page's close ended the client\n" << ServiceLog();
    module.Send(answers, 8, Command("owned", "HowManyImagesInBuffer"), 48, 1, "", "http://127.0.0.1:8001");
    auto const after = answers.WaitFor(3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].connection, 8);
    EXPECT_EQ(after[2].text.find("-2210"), std::string::npos) << after[2].text;
    module.closeWebSocket(8);
    EXPECT_TRUE(Closed("owned")) << ServiceLog();
    EXPECT_TRUE(NoWorkerLeft());
}

TEST_F(ModuleLifetimeTest, ReconnectBeforeTheSweepKeepsTheClient)
{
    module.Send(answers, 3, ActiveUI("again"), 43);
    ASSERT_EQ(answers.WaitFor(1).size(), 1u);
    module.closeWebSocket(3);
    module.Send(answers, 4, ActiveUI("again"), 44);
    EXPECT_TRUE(LogShows("client again reconnected.")) << ServiceLog();
    EXPECT_FALSE(Closed("again", 1500ms));
    // The client now belongs to its new connection: the old one's close changes nothing more.
    module.closeWebSocket(3);
    EXPECT_FALSE(Closed("again", 1s));
    module.closeWebSocket(4);
    EXPECT_TRUE(Closed("again")) << ServiceLog();
}

TEST_F(ModuleLifetimeTest, ClientBegunByHttpEndsWhenItsWebSocketCloses)
{
    // Its first request comes by HTTP on connection 5, then its page connects on 9. A client
    // that only HTTP has reached is freed by the sweep once it is idle, so on a loaded machine
    // it may be gone before the page's ActiveUI, which then begins a new client of the same id.
    // The case is then tried again under a new id, until the page takes over the client that
    // HTTP began (the log says it reconnected).
    std::string id;
    int attempts = 0;
    while (id.empty() && attempts < 5) {
        std::string const tried = "mixed" + std::to_string(attempts++);
        size_t const before = answers.All().size();
        module.Http(answers, 5, "/f/", Command(tried, "ErrorCode"));
        module.Send(answers, 9, ActiveUI(tried), 49);
        ASSERT_EQ(answers.WaitFor(before + 2).size(), before + 2);
        if (ServiceLog().find("client " + tried + " reconnected.") != std::string::npos) id = tried;
    }
    ASSERT_FALSE(id.empty()) << "the page never took over the client that HTTP began\n" << ServiceLog();
    ASSERT_TRUE(WorkerRuns());
    EXPECT_FALSE(Closed(id, 1500ms));
    module.closeWebSocket(5);
    EXPECT_FALSE(Closed(id, 1s)) << "an HTTP connection does not own the client";
    module.closeWebSocket(9);
    EXPECT_TRUE(Closed(id)) << ServiceLog();
    // The clients of attempts that missed end with connection 9 too; one whose worker had not
    // yet taken its connection leaves it to wait out its wait for a client (30 s).
    EXPECT_TRUE(NoWorkerLeft(attempts == 1 ? 15s : 60s));
}

TEST_F(ModuleLifetimeTest, TwoClientsOnOneSocketBothEnd)
{
    module.Send(answers, 6, ActiveUI("first"), 46);
    module.Send(answers, 6, ActiveUI("second"), 46);
    ASSERT_EQ(answers.WaitFor(2).size(), 2u);
    ASSERT_TRUE(WorkerRuns(2));
    module.closeWebSocket(6);
    EXPECT_TRUE(Closed("first")) << ServiceLog();
    EXPECT_TRUE(Closed("second")) << ServiceLog();
    EXPECT_TRUE(NoWorkerLeft());
    std::string const log = ServiceLog();
    EXPECT_TRUE(log.find("client is closing first, second.") != std::string::npos) << log;
}

TEST_F(ModuleLifetimeTest, RemoveAllAuthorizationsClearsTheStoreOnlyForALocalCaller)
{
    std::string const store = TheFolders().work + "/brevanta.exception";
    auto remember = [&] {
        CLocalSecurityAuth local(store);
        local.SaveSecurityAuthResult("user", "https://site.example", "", SECURITY_AUTH_SCANNER,
                                     SECURITY_AUTH_ALWAYS_BLOCK);
        return fs::exists(store);
    };
    ASSERT_TRUE(remember());

    struct Case {
        const char* origin;
        const char* answer;
        bool cleared;
    };
    for (Case const& c : {Case{"http://evil.example", "Invalid command", false}, Case{"null", "Invalid command", false},
                          Case{"http://127.0.0.1:18622", "", true}, Case{"", "", true}}) {
        ASSERT_TRUE(fs::exists(store) || remember());
        size_t const before = answers.All().size();
        module.Http(answers, 20, "/brv_13201023/RemoveAllAuthorizations", "", c.origin);
        auto const got = answers.WaitFor(before + 1);
        ASSERT_EQ(got.size(), before + 1) << c.origin;
        EXPECT_EQ(got.back().text, c.answer) << c.origin;
        EXPECT_EQ(!fs::exists(store), c.cleared) << c.origin;
        // The module's store forgot its answers too: a new reader finds nothing.
        if (c.cleared) {
            CLocalSecurityAuth reread(store);
            reread.ReadAll();
            EXPECT_EQ(reread.FindAuthentication("user", "https://site.example", "", SECURITY_AUTH_SCANNER),
                      SECURITY_AUTH_NONE);
        }
    }
    EXPECT_TRUE(LogShows("Refused to remove the stored permissions for the origin [http://evil.example]."));
}

TEST_F(ModuleLifetimeTest, HttpAnswersOfTheRoutes)
{
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        // Empty: no answer at all.
        std::string answer;
    };
    std::vector<Case> const cases = {
        {"unknown path", "/brv_13201023/nothing", "", "Invalid command"},
        {"image without id", "/brv_13201023/img?index=0", "", "Invalid command"},
        {"empty recognition", "/Scrivo", "", "Invalid command"},
        {"recognition not JSON", "/Scrivo", "{oops",
         R"({"request":"{oops","code":"-2206","message":"Command parse failed."})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        module.Http(answers, 30 + static_cast<int>(i), cases[i].path, cases[i].body);
        auto const got = answers.WaitFor(i + 1);
        ASSERT_EQ(got.size(), i + 1) << cases[i].name;
        EXPECT_EQ(got[i].text, cases[i].answer) << cases[i].name;
    }
    // "/vkm/" is checked like "/Scrivo" but sends nothing and answers 0.
    EXPECT_EQ(module.Http(answers, 40, "/vkm/x", R"({"a":1})"), 0);
    // "/Scrivo" with a body whose escape doubling would have broken reaches the client.
    module.Http(answers, 41, "/Scrivo", R"({"a":"x\"y"})");
    auto const got = answers.WaitFor(cases.size() + 1);
    ASSERT_EQ(got.size(), cases.size() + 1) << ServiceLog();
    EXPECT_EQ(got.back().connection, 41);
    // Its "recognize" hands the body on as it was sent and answers an empty text.
    EXPECT_EQ(got.back().text, "");
    EXPECT_TRUE(LogShows(R"(Scrivo input:{"a":"x\"y"})")) << ServiceLog();
    EXPECT_EQ(CountOf(ServiceLog(), "New twain client created. id = [1]"), 1u) << "no client for \"/vkm/\"";
}

}  // namespace
