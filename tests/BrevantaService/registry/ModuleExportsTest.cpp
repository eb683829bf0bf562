// The module as the host loads it: what it exports, its fixed answers, and the registry's own
// refusals, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "tests/BrevantaService/registry/ModuleSupport.h"
#include "tests/common/TestSupport.h"

namespace {

using namespace kvtest::registry;

using ModuleExportsTest = ModuleFixture;

TEST(ModuleSymbolsTest, ExportsTheElevenFunctionsAndNothingElseOfOurs)
{
    kvtest::ShellRun const listed = kvtest::Shell(std::string("nm -D --defined-only ") + KV_MODULE_SO);
    ASSERT_EQ(listed.status, 0) << listed.out;
    std::set<std::string> exported;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        // Symbols versioned by the toolchain's runtime (such as the sanitizer's) are not ours.
        if (name.find('@') != std::string::npos) continue;
        exported.insert(name);
    }
    std::set<std::string> const expected = {"StartWorkerInNewProcess", "DoAction", "CloseWebSocket",
                                            "GetWaitTimeout",          "GetAlias", "GetVersionDesc",
                                            "GetPorts",                "DistributeCommand", "GetImage",
                                            "SetImage",                "Reserved"};
    for (auto const& name : expected) EXPECT_TRUE(exported.count(name)) << name << " is not exported";
    for (auto const& name : exported) {
        // The sanitizer build adds its own interface symbols; everything else must be the eleven.
        if (name.starts_with("__asan") || name.starts_with("__ubsan") || name.starts_with("__sanitizer")) continue;
        EXPECT_TRUE(expected.count(name)) << name << " is exported";
    }
    EXPECT_NE(std::string(KV_MODULE_SO).find("/ArvoBrevantaCtrl.so"), std::string::npos) << "no \"lib\" prefix";
}

TEST_F(ModuleExportsTest, FixedAnswers)
{
    // Right after loading the registry's last activity lies far in the past.
    EXPECT_EQ(module.getWaitTimeout(), 100);

    int ports[2] = {-1, -1};
    EXPECT_EQ(module.getPorts(0, nullptr), 2);
    struct PortCase {
        char flag;
        int plain;
        int secure;
    };
    for (PortCase const& c : {PortCase{1, 18623, 18996}, PortCase{0, 18622, 18995}, PortCase{2, 18622, 18995}}) {
        EXPECT_EQ(module.getPorts(c.flag, ports), 2);
        EXPECT_EQ(ports[0], c.plain) << "flag " << int(c.flag);
        EXPECT_EQ(ports[1], c.secure) << "flag " << int(c.flag);
    }

    int alias = -1;
    EXPECT_EQ(module.getAlias(nullptr), 4);
    EXPECT_EQ(module.getAlias(&alias), 4);
    EXPECT_EQ(std::memcmp(&alias, "brv\0", 4), 0);

    char version[32];
    std::memset(version, 'x', sizeof version);
    EXPECT_EQ(module.getVersionDesc(nullptr), 13);
    EXPECT_EQ(module.getVersionDesc(version), 13);
    EXPECT_STREQ(version, "brv_13201023");
    EXPECT_EQ(version[13], 'x') << "wrote past its text";

    EXPECT_EQ(module.doAction(1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(module.doAction(7, nullptr, nullptr, 0), 0);
    EXPECT_EQ(module.setImage(), 0);
    EXPECT_EQ(module.reserved(), 0);

    // Any request is activity: within 30 s of it the host is asked to poll often.
    module.Send(answers, 3, R"({"id":"fixed","method":"ErrorCode","cmdId":"1"})");
    EXPECT_EQ(module.getWaitTimeout(), 1);
    EXPECT_EQ(answers.WaitFor(1).size(), 1u);
}

TEST_F(ModuleExportsTest, RefusalsCarryNoCmdIdAndLeaveNoClient)
{
    struct Case {
        const char* name;
        int browser;
        std::string command;
        std::string reply;
    };
    std::vector<Case> const cases = {
        {"unsupported browser", 0, R"({"id":"B1","method":"ActiveUI","cmdId":"4","parameter":["12.0.0"]})",
         "{\n"
         "   \"description\" : \"Unsupported browser client. Please try Arvo Brevanta plugin edition for chrome in "
         "Chrome!\",\n"
         "   \"exception\" : -2205,\n"
         "   \"id\" : \"B1\",\n"
         "   \"method\" : \"ActiveUI\",\n"
         "   \"result\" : [ -1 ]\n"
         "}\n"},
        {"no id", 1, R"({"method":"RemoveImage","cmdId":"5","parameter":[0]})",
         "{\n"
         "   \"description\" : \"Command parse failed.\",\n"
         "   \"exception\" : -2206,\n"
         "   \"id\" : \"\",\n"
         "   \"method\" : \"RemoveImage\",\n"
         "   \"result\" : [ -1 ]\n"
         "}\n"},
        {"no method, property or event", 1, R"({"id":"A","cmdId":"1"})",
         "{\n"
         "   \"description\" : \"Command parse failed.\",\n"
         "   \"exception\" : -2206,\n"
         "   \"id\" : \"A\",\n"
         "   \"method\" : \"\",\n"
         "   \"result\" : [ -1 ]\n"
         "}\n"},
        {"not JSON", 1, R"(not json at all)",
         "{\n"
         "   \"description\" : \"Command parse failed.\",\n"
         "   \"exception\" : -2206,\n"
         "   \"id\" : \"\",\n"
         "   \"method\" : \"\",\n"
         "   \"result\" : [ -1 ]\n"
         "}\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        module.Send(answers, 10 + static_cast<int>(i), cases[i].command, 0, cases[i].browser);
        auto const got = answers.WaitFor(i + 1);
        ASSERT_EQ(got.size(), i + 1) << cases[i].name;
        EXPECT_EQ(got[i].text, cases[i].reply) << cases[i].name;
        EXPECT_EQ(got[i].connection, 10 + static_cast<int>(i)) << cases[i].name;
        EXPECT_TRUE(got[i].data.empty()) << cases[i].name;
    }
    // The unsupported browser made no client at all; "A" was made for its request and goes
    // with the next sweep.
    EXPECT_TRUE(LogShows("Client closed, id = [A]")) << ServiceLog();
    std::string const log = ServiceLog();
    EXPECT_EQ(log.find("New twain client created. id = [B1]"), std::string::npos) << log;
}

TEST_F(ModuleExportsTest, TwoFirstRequestsOfOneIdMakeOneClient)
{
    for (int round = 0; round < 8; ++round) {
        std::string const id = "pair" + std::to_string(round);
        // A page's handshake keeps its client until its connection closes, so that a request
        // that comes late cannot find the client already freed and make a second one.
        std::string const command = R"({"id":")" + id + R"(","method":"ActiveUI","cmdId":"1","parameter":["12.0.0"]})";
        std::atomic<int> ready{0};
        auto send = [&](int connection) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            module.Send(answers, connection, command);
        };
        std::thread first(send, 100 + 2 * round);
        std::thread second(send, 101 + 2 * round);
        first.join();
        second.join();
        EXPECT_EQ(CountOf(ServiceLog(), "New twain client created. id = [" + id + "]"), 1u) << id;
    }
    EXPECT_EQ(answers.WaitFor(16).size(), 16u) << "every request is answered";
}

}  // namespace
