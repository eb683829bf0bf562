// Which thread runs a request: one of the four queue threads, or the caller at once; the
// version gate; the unknown name; the queues' order and their end with the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <map>
#include <regex>
#include <set>

#include "BrevantaService/TwainClient.h"
#include "DispatchTestSupport.h"

namespace {

using namespace dispatchtest;
using std::chrono::milliseconds;

// Records the thread each named command ran on.
class ThreadLog {
public:
    // The handler keeps a pointer to this log, so the log must live for as long as a command using
    // it can run. The tests see to that by waiting for each reply before they go on.
    TwainTask::CommandHandler Handler() {
        return [this](TwainTask& task, CommandStruct* command) {
            {
                // Handlers run on several threads while the test thread reads, so the map is
                // touched only under the lock. The inner block releases it before the reply is
                // built.
                std::lock_guard<std::mutex> hold(m_Lock);
                m_mapThreads[command->m_strName] = std::this_thread::get_id();
            }
            return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
        };
    }
    // A name that never ran gets a default id, which belongs to no running thread and so cannot
    // match a probe's.
    std::thread::id Of(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_mapThreads[name];
    }

private:
    std::mutex m_Lock;
    std::map<std::string, std::thread::id> m_mapThreads;
};

// Q0 to Q3 are the four queue threads; Now means the thread that called AddCommandQueue.
enum Route { Q0, Q1, Q2, Q3, Now };

class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override { UseOwnWorkFolder(); }

    // Sends and waits for the reply (by its cmdId).
    void SendAndWait(TwainTask& task, const std::string& name, Way way, const std::string& cmdId) {
        std::string text = Command("c1", name, "", cmdId);
        // The second argument must agree with the way the request was made, since routing depends
        // on it.
        task.AddCommandQueue(MakeRequest(m_Recorder, text, way), way == Way::WebSocket);
        // Waits for this cmdId and not for a count, so each request of a test needs an id of its
        // own; a repeated one could be answered by an earlier reply.
        SentText reply = m_Recorder.WaitFor([&](const SentText& s) { return Parse(s.text)["cmdId"] == cmdId; });
        // A failed ASSERT leaves only this helper. The calling test goes on, so its own checks
        // must also hold up when no reply came.
        ASSERT_FALSE(reply.text.empty()) << name << " was not answered";
    }

    // A member of the fixture, and so destroyed after any TwainTask local to a test body. The
    // queue threads can send into it until their dispatcher has ended. Tests with a recorder of
    // their own declare it before the task for the same reason.
    Recorder m_Recorder;
};

// Works in two passes. The probes first show which thread serves which queue, then each case must
// run on the thread of the queue it names. Thread ids are compared because a reply does not tell
// where it was made.
TEST_F(RoutingTest, EachRequestRunsOnItsQueue) {
    TwainTask task("c1");
    ThreadLog log;
    // One probe per queue names its thread.
    const std::map<Route, std::pair<const char*, Way>> probes = {
        {Q0, {"ProbeZero", Way::WebSocket}},
        {Q1, {"ProbeOne", Way::Http}},
        {Q2, {"GetFileSize", Way::WebSocket}},
        {Q3, {"AcquireImage", Way::WebSocket}},
    };
    for (const auto& [route, probe] : probes) task.SetCommandForTests(probe.first, log.Handler());
    int next = 1;
    std::map<Route, std::thread::id> threads;
    for (const auto& [route, probe] : probes) {
        SendAndWait(task, probe.first, probe.second, std::to_string(next++));
        threads[route] = log.Of(probe.first);
    }
    // AddCommandQueue is called from this thread, so whatever runs at once runs here.
    threads[Now] = std::this_thread::get_id();
    // The five ids must differ; if two routes shared a thread, the comparisons below could not
    // tell them apart.
    ASSERT_EQ(std::set<std::thread::id>({threads[Q0], threads[Q1], threads[Q2], threads[Q3], threads[Now]}).size(), 5u);

    struct Case {
        const char* name;
        Way way;
        Route route;
    };
    // Some names keep their queue whichever way they come, such as LoadImage on queue 3. Others
    // depend on it: GetImageByIndex goes to queue 1 by HTTP and to queue 0 by WebSocket, and
    // OnPostTransfer runs at once by WebSocket but waits on queue 1 by HTTP. The lower-case
    // onpostload shows that routing ignores case. The names are matched as spelled here, so keep
    // SaveOCRRestult as it is.
    const Case cases[] = {
        {"LoadImage", Way::WebSocket, Q3},       {"LoadImage", Way::Http, Q3},
        {"GetImageByIndex", Way::Http, Q1},      {"GetImageByIndex", Way::WebSocket, Q0},
        {"OnPostTransfer", Way::WebSocket, Now}, {"OnPostTransfer", Way::Http, Q1},
        {"ShowFileDialog", Way::WebSocket, Q2},  {"ShowFileDialog", Way::Http, Q2},
        {"FTPDownloadEx", Way::WebSocket, Q3},   {"SaveOCRRestult", Way::WebSocket, Q3},
        {"LogLevel", Way::WebSocket, Q0},        {"TiffPageCount", Way::WebSocket, Now},
        {"TiffPageCount", Way::Http, Q1},        {"ReadBarcode", Way::WebSocket, Q2},
        {"recognize", Way::Http, Q2},            {"BRVDeleteFile", Way::Http, Q3},
        {"CaptureImage", Way::WebSocket, Q3},    {"onpostload", Way::WebSocket, Now},
        {"SetCancel", Way::WebSocket, Now},      {"SetSelectedImages", Way::WebSocket, Now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.way == Way::Http ? " by HTTP" : " by WebSocket"));
        // Replaces the real command by the logging one, under the exact spelling, because the
        // lookup by name does depend on case.
        task.SetCommandForTests(c.name, log.Handler());
        SendAndWait(task, c.name, c.way, std::to_string(next++));
        // The handler wrote its entry before the reply was made, so a name tried twice is judged
        // by its latest run and not by the one before.
        EXPECT_EQ(log.Of(c.name), threads[c.route]);
    }
}

TEST_F(RoutingTest, AnUnknownNameIsQueuedByItsRouteAndThenRefused) {
    TwainTask task("c1");
    Gate gate;
    task.SetCommandForTests("AcquireImage", gate.Handler());
    task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "AcquireImage", "", "1")), true);
    // Queue 3 is held only once the handler has been entered; sending the second request earlier
    // would prove nothing about waiting.
    ASSERT_TRUE(gate.WaitEntered());
    // Routing ignores case, the table does not: this waits behind the scan on queue 3.
    task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "acquireimage", "", "2")), true);
    // Gives a request sent to the wrong queue time to be answered, which would make the count 1.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(m_Recorder.Count(), 0u);
    // Queue 0 is not held by it.
    task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "NoSuchCommand", "", "3")), true);
    ASSERT_TRUE(m_Recorder.WaitForCount(1));
    gate.Open();
    ASSERT_TRUE(m_Recorder.WaitForCount(3));
    // Texts stand in order of arrival: "3" from the free queue 0, then "1" when the gate opens,
    // then "2", which was behind it on queue 3. The unknown name is thus refused when its turn
    // comes and not when it is queued.
    std::vector<SentText> texts = m_Recorder.Texts();
    EXPECT_EQ(Parse(texts[0].text)["cmdId"], "3");
    EXPECT_EQ(Parse(texts[0].text)["exception"], -2200);
    EXPECT_EQ(Parse(texts[1].text)["cmdId"], "1");
    Json::Value refused = Parse(texts[2].text);
    EXPECT_EQ(refused["cmdId"], "2");
    EXPECT_EQ(refused["exception"], -2200);
    EXPECT_EQ(refused["description"], "Function not found");
    // The refusal repeats the name as it was sent, not in the spelling the table knows.
    EXPECT_EQ(refused["method"], "acquireimage");
    EXPECT_EQ(refused["result"], Parse("[false]"));
}

TEST_F(RoutingTest, TheVersionGateLetsOnlySupportedScriptsThrough) {
    struct Case {
        const char* parameters;  // of ActiveUI; null for none sent at all
        bool passes;
    };
    // ActiveUI first stores the script's version, and the gate then judges later requests by it.
    // "12.0.0" passes while the shorter "12.0" does not, and "0.1" passes though "9.0" fails, so
    // this is no plain comparison of numbers. An ActiveUI without parameters stores "10.0;", which
    // is refused, whereas a client that never sent ActiveUI passes.
    const Case cases[] = {{"[\"12.0.0\"]", true}, {"[\"10.0.1\"]", true}, {"[\"0.1\"]", true},
                          {"[\"9.0\"]", false},   {"[\"12.0\"]", false},  {"", false},
                          {nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters ? c.parameters : "no ActiveUI");
        Recorder recorder;
        TwainTask task("c1");
        task.SetCommandForTests("Plain", [](TwainTask& t, CommandStruct* command) {
            return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
        });
        // Counts the replies due so far: four at the end of a case with ActiveUI, three without
        // it.
        size_t expected = 0;
        if (c.parameters) {
            task.AddCommandQueue(MakeRequest(recorder, Command("c1", "ActiveUI", c.parameters, "a")), true);
            ASSERT_TRUE(recorder.WaitForCount(++expected));
        }
        // Plain goes first, while the version under test is the only one the dispatcher has been
        // given. The other two must get past the gate whatever was stored.
        for (const char* name : {"Plain", "VersionInfo", "activeui"}) {
            task.AddCommandQueue(MakeRequest(recorder, Command("c1", name, "[\"12.0.0\"]", name)), true);
            // Waiting after each request makes the last recorded text the reply to this one.
            ASSERT_TRUE(recorder.WaitForCount(++expected));
            Json::Value reply = Parse(recorder.Texts().back().text);
            EXPECT_EQ(reply["cmdId"], name);
            const bool exempt = std::string(name) != "Plain";
            if (c.passes || exempt) {
                // Only the gate's own code is ruled out. A reply with no exception member gives a
                // null here, which also differs from -2207, and another error would pass as well.
                EXPECT_NE(reply["exception"], -2207) << name;
            } else {
                EXPECT_EQ(reply["exception"], -2207) << name;
                EXPECT_EQ(reply["description"], BRV_InCompatibleStr);
                EXPECT_EQ(reply["result"], Parse("[false]"));
            }
        }
    }
}

TEST_F(RoutingTest, AClientStaysWithTheSiteItFirstUsed) {
    // The rows below hold only while this setting is off, so the test stops at once if it is on.
    ASSERT_FALSE(GetEnableCORSAll());
    TwainTask task("c1");
    task.SetCommandForTests("Plain", [](TwainTask& t, CommandStruct* command) {
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    struct Case {
        const char* origin;
        const char* name;
        bool passes;
    };
    const Case cases[] = {
        {"", "Plain", true},  // nothing is bound yet
        {"https://a.example", "Plain", true},
        {"https://A.EXAMPLE", "Plain", true},
        {"https://a.example/other/page", "ActiveUI", true},
        {"https://a.example:8443", "Plain", false},
        {"https://b.example", "Plain", false},
        {"https://b.example", "ActiveUI", false},
        {"https://b.example", "OnPostTransfer", false},  // also what runs at once
        {"", "Plain", false},
        {"http://a.example.evil", "Plain", false},
        {"https://a.example", "Plain", true},
    };
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.name);
        const std::string cmdId = std::to_string(++next);
        // The connection is 7 in each row, so the origin is what decides.
        task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", c.name, "", cmdId), Way::WebSocket, 7, c.origin),
                             true);
        SentText sent = m_Recorder.WaitFor([&](const SentText& s) { return Parse(s.text)["cmdId"] == cmdId; });
        Json::Value reply = Parse(sent.text);
        if (c.passes) {
            // A missing exception counts as 0. Any code other than -2210 will do, since only the
            // origin check is tested here.
            EXPECT_NE(reply.get("exception", 0).asInt(), -2210) << sent.text;
        } else {
            EXPECT_EQ(reply["exception"], -2210);
            EXPECT_EQ(reply["description"],
                      "The supplied origin is not for the specified client. Current request is therefore not allowed "
                      "access.");
            EXPECT_EQ(reply["method"], c.name);
            EXPECT_EQ(reply["result"], Parse("[false]"));
        }
    }
}

// All the requests are queued from one thread before the first wait, so they can pile up behind
// each other. The order of sending is then the order in which the replies must arrive.
TEST_F(RoutingTest, ThreeThousandRequestsOnOneQueueAreAnsweredInOrder) {
    TwainTask task("c1");
    task.SetCommandForTests("Count", [](TwainTask& t, CommandStruct* command) {
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    constexpr int kRequests = 3000;
    for (int i = 0; i < kRequests; ++i)
        task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "Count", "", std::to_string(i))), true);
    // The two minutes are an upper limit; the wait ends as soon as the last reply is in.
    ASSERT_TRUE(m_Recorder.WaitForCount(kRequests, std::chrono::seconds(120)));
    std::vector<SentText> texts = m_Recorder.Texts();
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Parse(texts[i].text)["cmdId"], std::to_string(i)) << i;
}

TEST_F(RoutingTest, ADestroyedDispatcherDropsWhatWaitsAndFinishesWhatRuns) {
    // On the heap, because another thread deletes it while this one looks on.
    auto* task = new TwainTask("c1");
    Gate gate;
    task->SetCommandForTests("Long", gate.Handler());
    task->SetCommandForTests("Short", [](TwainTask& t, CommandStruct* command) {
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    task->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "Long", "", "run")), true);
    // Long must be running before the others are queued and the dispatcher is deleted; still
    // waiting, it would be dropped like them.
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < 3; ++i)
        task->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "Short", "", std::to_string(i))), true);
    std::atomic<bool> destroyed{false};
    // The destructor waits for the running command, and that command waits for the gate. Deleting
    // on this thread would block before it could reach gate.Open().
    std::thread ender([&] {
        delete task;
        destroyed = true;
    });
    // Leaves the destructor time to return too early, which the next line would catch.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(destroyed) << "the destructor returned while a command still ran";
    gate.Open();
    // Once joined, the dispatcher is gone and no more replies can come, so a single text proves
    // that the three Short requests were dropped without an answer.
    ender.join();
    std::vector<SentText> texts = m_Recorder.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Parse(texts[0].text)["cmdId"], "run");
}

TEST_F(RoutingTest, ServiceUuidIsOnePerProcess) {
    std::string first;
    for (int i = 0; i < 2; ++i) {
        Recorder recorder;
        TwainTask task("c" + std::to_string(i));
        // An engine error is left pending on purpose: ActiveUI must still answer without an
        // exception member.
        task.GetTwainClient()->SetErrorCode(-1033);
        task.AddCommandQueue(MakeRequest(recorder, Command("c1", "ActiveUI", "[\"12.0.0\",\"s\"]", "1")), true);
        ASSERT_TRUE(recorder.WaitForCount(1));
        Json::Value reply = Parse(recorder.Texts()[0].text);
        EXPECT_FALSE(reply.isMember("exception"));
        ASSERT_EQ(reply["result"].size(), 3u);
        EXPECT_EQ(reply["result"][0], true);
        EXPECT_EQ(reply["result"][2], "Arvo Brevanta 13.2");
        const std::string uuid = reply["result"][1].asString();
        // Upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12; regex_match demands that
        // the whole string fits.
        EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << uuid;
        if (i == 0) {
            first = uuid;
        } else {
            // The second dispatcher has another client id, yet must give the same UUID as the
            // first.
            EXPECT_EQ(uuid, first);
        }
        EXPECT_EQ(task.GetPageScriptVersion(), "12.0.0;");
    }
}

// Each fragment after the one before it in the text; the first one missing, or "".
std::string FirstMissingInOrder(const std::string& text, const std::vector<std::string>& fragments) {
    size_t at = 0;
    for (const std::string& fragment : fragments) {
        at = text.find(fragment, at);
        if (at == std::string::npos) return fragment;
        // The search goes on behind the match, so one passage cannot serve two fragments. In
        // "abab" the fragments "ab", "ab" are found at 0 and 2 and the result is ""; a third "ab"
        // would be looked for from 4 and returned as missing.
        at += fragment.size();
    }
    return "";
}

// Reads the file as it stands at this moment, so callers must first make sure that the threads
// have written their lines. A file that cannot be opened gives an empty string.
std::string WholeLog() {
    std::ifstream log(g_log_file, std::ios::binary);
    std::stringstream whole;
    whole << log.rdbuf();
    return whole.str();
}

// The steps of a request ask once whether debug lines are due and hand the answer on: every
// step's line is still written, in order, while the level asks for them, and none once it
// does not.
TEST_F(RoutingTest, TheDebugLinesOfEachStepFollowTheLevel) {
    // Set before the dispatcher is made, so that its first steps are logged too. Lines are
    // expected at level 14 and none at level 6.
    ASSERT_TRUE(SetConfigurationToInitFile("LogLevel", 14, nullptr));
    TwainTask task("c1");
    ThreadLog log;
    for (const char* name : {"ProbeZero", "ProbeTwo", "TiffPageCount"}) task.SetCommandForTests(name, log.Handler());
    SendAndWait(task, "ProbeZero", Way::WebSocket, "q1");
    SendAndWait(task, "NoSuchCommand", Way::WebSocket, "q2");
    SendAndWait(task, "TiffPageCount", Way::WebSocket, "now");
    // Changed while the dispatcher lives, so the new level must take effect without a restart of
    // its threads.
    ASSERT_TRUE(SetConfigurationToInitFile("LogLevel", 6, nullptr));
    // Runs after the queue thread has written every line of the requests before it.
    SendAndWait(task, "ProbeZero", Way::WebSocket, "quiet");
    // ProbeTwo is sent for the first time here, so its very name must be missing from the log.
    // ProbeZero was logged earlier and can be told only by its cmdId. One search for "quiet" finds
    // either id.
    SendAndWait(task, "ProbeTwo", Way::WebSocket, "quiet2");
    const std::string text = WholeLog();

    const std::string queued = Command("c1", "ProbeZero", "", "q1");
    // The caller's steps, then the queue thread's.
    EXPECT_EQ(FirstMissingInOrder(text, {"cmd = " + queued, "Get the number.", "Called method is asynchronous command.",
                                         "Command suceessfully added."}),
              "")
        << text;
    // The last fragment repeats the first. As it must be found after the line about sending back,
    // it can only come from the thread's next round.
    EXPECT_EQ(FirstMissingInOrder(text, {"Checking command queue...", "wait end, queue(0) size: 1",
                                         "Get new command from the queue. cmd = [" + queued + "]",
                                         "Pop command : " + queued, "2. Before command actually start cost",
                                         "Twain function [ProbeZero] begin", "3. Command process cost",
                                         "cmd = [ProbeZero]", "result json = [", "\"q1\"",
                                         "4. Command send back result cost", "Checking command queue..."}),
              "")
        << text;
    EXPECT_EQ(FirstMissingInOrder(text, {"Pop command : " + Command("c1", "NoSuchCommand", "", "q2"),
                                         "Invalid function name: NoSuchCommand.", "result json = [", "\"q2\""}),
              "")
        << text;
    // Run at once on the caller's thread.
    EXPECT_EQ(FirstMissingInOrder(text, {"cmd = " + Command("c1", "TiffPageCount", "", "now"),
                                         "2. Before command actually start cost", "Twain function [TiffPageCount] begin",
                                         "3. Command process cost", "result json = [", "\"now\""}),
              "")
        << text;
    // Nothing of the requests made once the level no longer asks for debug lines.
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
    EXPECT_EQ(text.find("ProbeTwo"), std::string::npos) << text;
}

TEST_F(RoutingTest, ActiveUiReadsItsParameters) {
    struct Case {
        const char* parameters;
        const char* version;  // stored afterwards
        int code;
    };
    // A version that was read in full is stored with a semicolon. Without parameters "10.0;" is
    // stored. An object in first place is refused with nothing stored. An object in second place
    // is refused too, but "12.0.0" stays behind without the semicolon, so the version is kept
    // before the second parameter is checked.
    const Case cases[] = {{"", "10.0;", 0},
                          {"[\"12.0.0\"]", "12.0.0;", 0},
                          {"[\"12.0.0\",\"session\"]", "12.0.0;", 0},
                          {"[{\"a\":1}]", "", -2201},
                          {"[\"12.0.0\",{\"a\":1}]", "12.0.0", -2201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        Recorder recorder;
        TwainTask task("c1");
        task.AddCommandQueue(MakeRequest(recorder, Command("c1", "ActiveUI", c.parameters, "1")), true);
        ASSERT_TRUE(recorder.WaitForCount(1));
        Json::Value reply = Parse(recorder.Texts()[0].text);
        EXPECT_EQ(task.GetPageScriptVersion(), c.version);
        // A reply without an exception member counts as code 0.
        EXPECT_EQ(reply.get("exception", 0).asInt(), c.code);
        if (c.code) {
            EXPECT_EQ(reply["result"], Parse("[false]"));
        }
    }
}

}  // namespace
