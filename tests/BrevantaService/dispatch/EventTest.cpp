// Event messages on the channel of the latest WebSocket request, the raisers that wait for the
// page's acknowledgement, the acknowledgements, the bounded wait and the events held back
// while a queue-3 command that came by HTTP runs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "DispatchTestSupport.h"

namespace {

using namespace dispatchtest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The same number as MakeRequest's default connection. The HTTP requests below use 20, so the
// connection shows which way a text went out.
constexpr int kPageConnection = 7;

// A reply has no "event" member, which reads as an empty string and so matches no event name.
bool IsEventNamed(const SentText& sent, const std::string& name) {
    Json::Value root = Parse(sent.text);
    return root["event"].asString() == name;
}

// Each test gets a fresh dispatcher with the id "c1", the id that all requests here carry. The
// test thread plays the page: it reads events from m_Recorder and answers them through
// Acknowledge.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseOwnWorkFolder();
        m_pTask = std::make_unique<TwainTask>("c1");
    }
    // Ends the dispatcher while m_Recorder is still alive, since its requests hold the recorder's
    // address.
    void TearDown() override { m_pTask.reset(); }

    // A WebSocket request points the event channel at the page's connection.
    void Handshake() {
        // Waiting for the reply fixes it as text 0, so later checks can count from there. Events
        // carry the cmdId "hs" until another WebSocket request follows.
        m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "ActiveUI", "[\"12.0.0\"]", "hs")), true);
        ASSERT_TRUE(m_Recorder.WaitForCount(1));
    }
    // Sends an acknowledgement by WebSocket; it runs at once on this thread.
    void Acknowledge(const std::string& name, const std::string& parameter, const std::string& cmdId = "ack") {
        // The parameter goes in as raw JSON: a quoted handle arrives as a string, bare digits as a
        // number.
        m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", name, "[" + parameter + "]", cmdId)), true);
    }
    SentText WaitForEvent(const std::string& name) {
        return m_Recorder.WaitFor([&](const SentText& s) { return IsEventNamed(s, name); });
    }
    // Events carry the cmdId of a request too, so the "method" member is what tells the reply
    // apart from them.
    SentText ReplyTo(const std::string& cmdId) {
        return m_Recorder.WaitFor([&](const SentText& s) {
            Json::Value root = Parse(s.text);
            return root.isMember("method") && root["cmdId"] == cmdId;
        });
    }

    // Declared before m_pTask, so that it is also destroyed after it.
    Recorder m_Recorder;
    std::unique_ptr<TwainTask> m_pTask;
};

// Every case runs its raiser on a thread of its own, because a waiting raiser returns only after
// this thread has acknowledged it.
TEST_F(EventTest, EachRaiserSendsItsNameAndWaitsWhereItShould) {
    Handshake();
    struct Case {
        const char* label;
        std::function<void(TwainTask&)> raise;
        const char* name;  // null: nothing is sent
        bool waits;
    };
    // Where a raiser takes a number, 1 and 2 select different event names and another value sends
    // nothing. Waiting is decided per event: the transfer error waits for 2 but not for 1.
    const std::vector<Case> cases = {
        {"pre-all, scanner", [](TwainTask& t) { t.OnPreAllTransfersEvent(1); }, "OnPreAllTransfers", true},
        {"pre-all, webcam", [](TwainTask& t) { t.OnPreAllTransfersEvent(2); }, "OnCaptureStart", true},
        {"pre-all, other", [](TwainTask& t) { t.OnPreAllTransfersEvent(3); }, nullptr, false},
        {"pre-transfer", [](TwainTask& t) { t.OnPreTransferEvent(); }, "OnPreTransfer", true},
        {"post-transfer, scanner", [](TwainTask& t) { t.OnPostTransferEvent(1); }, "OnPostTransfer", true},
        {"post-transfer, webcam", [](TwainTask& t) { t.OnPostTransferEvent(2); }, "OnCaptureSuccess", true},
        {"post-transfer, other", [](TwainTask& t) { t.OnPostTransferEvent(3); }, nullptr, false},
        {"error, scanner", [](TwainTask& t) { t.OnTransferErrorEvent(1); }, "OnTransferError", false},
        {"error, webcam", [](TwainTask& t) { t.OnTransferErrorEvent(2); }, "OnCaptureError", true},
        {"error, other", [](TwainTask& t) { t.OnTransferErrorEvent(0); }, nullptr, false},
        {"cancelled", [](TwainTask& t) { t.OnTransferCancelledEvent(); }, "OnTransferCancelled", false},
        {"post-all, scanner", [](TwainTask& t) { t.OnPostAllTransfersEvent(1); }, "OnPostAllTransfers", false},
        {"post-all, webcam", [](TwainTask& t) { t.OnPostAllTransfersEvent(2); }, "OnCaptureEnd", false},
        {"post-all, other", [](TwainTask& t) { t.OnPostAllTransfersEvent(3); }, nullptr, false},
        {"source window closed", [](TwainTask& t) { t.OnSourceUICloseEvent(); }, "OnSourceUIClose", false},
        {"post-load", [](TwainTask& t) { t.OnPostLoadEvent(",3"); }, "OnPostLoad", true},
        {"file path", [](TwainTask& t) { t.OnGetFilePathEvent("0,1,0,,"); }, "OnGetFilePath", true},
    };
    std::string latest = "hs";  // the cmdId of the latest WebSocket request
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set anew for every case, so that the code and its message text in the event are known.
        m_pTask->GetTwainClient()->SetErrorCode(-1035);
        // Everything sent earlier lies below this index, so the case's event is the text at
        // exactly this position.
        const size_t before = m_Recorder.Count();
        // Atomic because this thread reads it while the raiser may be writing it.
        std::atomic<bool> done{false};
        std::thread raiser([&] {
            c.raise(*m_pTask);
            done = true;
        });
        // With nothing sent there is nothing to acknowledge, so the raiser must return by itself.
        // Joining first makes the count final before it is compared.
        if (c.name == nullptr) {
            raiser.join();
            EXPECT_EQ(m_Recorder.Count(), before);
            continue;
        }
        ASSERT_TRUE(m_Recorder.WaitForCount(before + 1));
        SentText sent = m_Recorder.Texts()[before];
        EXPECT_EQ(sent.connection, kPageConnection);
        Json::Value message = Parse(sent.text);
        EXPECT_EQ(message["event"], c.name);
        EXPECT_EQ(message["id"], "c1");
        // This is "hs" up to and including the first waiting case, and "ack" from then on.
        EXPECT_EQ(message["cmdId"], latest);
        ASSERT_TRUE(message["result"][0].isString());
        const std::string handle = message["result"][0].asString();
        EXPECT_NE(handle.find_first_not_of("0123456789"), 0u);
        // There are three layouts after the handle in slot 0. OnPostLoad carries the raiser's text
        // and puts the error in "exception", OnGetFilePath carries its text alone, and the others
        // carry the error code and its message.
        if (std::string(c.name) == "OnPostLoad") {
            EXPECT_EQ(message["result"][1], ",3");
            EXPECT_EQ(message["exception"], -1035);  // the engine's error rides along
        } else if (std::string(c.name) == "OnGetFilePath") {
            EXPECT_EQ(message["result"][1], "0,1,0,,");
            EXPECT_FALSE(message.isMember("exception"));
        } else if (std::string(c.name) == "OnCaptureError") {
            // The camera's own error; without one, the engine's.
            EXPECT_EQ(message["result"][1], -1035);
            EXPECT_EQ(message["result"][2], "There is no image.");
        } else {
            EXPECT_EQ(message["result"][1], -1035);
            EXPECT_EQ(message["result"][2], "There is no image.");
            EXPECT_FALSE(message.isMember("exception"));
        }
        if (c.waits) {
            // Gives a raiser that wrongly does not wait the time to finish and set done. A slow
            // machine cannot make a correct raiser fail here.
            std::this_thread::sleep_for(milliseconds(50));
            EXPECT_FALSE(done) << "the raiser did not wait";
            // The handle stays registered for as long as the raiser waits, and closing it is what
            // ends the count below at 0.
            EXPECT_EQ(m_pTask->LiveHandleCount(), 1u);
            Acknowledge(c.name, "\"" + handle + "\"");
            // The acknowledgement is itself a WebSocket request, so the following events carry its
            // cmdId. Cases that do not wait send none and leave latest unchanged.
            latest = "ack";
        }
        // Raisers that do not wait must get here without any acknowledgement. After the join the
        // only new text is the event, so neither kind of case produced a reply.
        raiser.join();
        EXPECT_EQ(m_Recorder.Count(), before + 1) << "an acknowledgement that counts is not answered";
        EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
    }
}

TEST_F(EventTest, BufferChangesAndProgressNeverWait) {
    // Before any WebSocket request there is nowhere to send: dropped with its log line.
    ASSERT_TRUE(SetConfigurationToInitFile("LogLevel", 15, nullptr));
    m_pTask->OnBitmapChangedEvent({"0", BitmapChangedAppended, 0, 1, 40});
    // The setting would outlast this test, so it is set back before the first check that could end
    // the test early.
    SetConfigurationToInitFile("LogLevel", 6, nullptr);
    EXPECT_EQ(m_Recorder.Count(), 0u);
    // A dropped event must not leave a handle behind that nobody could ever close.
    EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
    std::ifstream log(g_log_file);
    std::stringstream whole;
    whole << log.rdbuf();
    // The text has to match the log letter for letter, spelling included.
    EXPECT_NE(whole.str().find("Invalid send back handle. Function must be call in wesocket!"), std::string::npos);

    Handshake();
    m_pTask->OnBitmapChangedEvent({"2,3", BitmapChangedRemoved, 1, 4, 640});
    m_pTask->OnPercentDoneEvent({-1, "Uploading...", true, ""});
    // No waiting is needed: both raisers send on this thread before they return. The three texts
    // are the handshake's reply and the two events.
    ASSERT_EQ(m_Recorder.Count(), 3u);
    Json::Value changed = Parse(m_Recorder.Texts()[1].text);
    EXPECT_EQ(changed["event"], "OnBitmapChanged");
    // The expected array holds the raiser's fields in their order, with BitmapChangedRemoved as 3.
    // Slot 0 is unknown beforehand, so the handle received is copied in and only the rest is
    // really compared.
    Json::Value expected = Parse(R"(["", "2,3", 3, 1, 4, 640])");
    expected[0] = changed["result"][0];
    EXPECT_EQ(changed["result"], expected);
    Json::Value percent = Parse(m_Recorder.Texts()[2].text);
    EXPECT_EQ(percent["event"], "OnPercentDone");
    expected = Parse(R"(["", -1, "Uploading...", true, ""])");
    // The same substitution as above, because this event has a handle of its own.
    expected[0] = percent["result"][0];
    EXPECT_EQ(percent["result"], expected);
    EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
}

TEST_F(EventTest, TheEngineCallbacksReachThePage) {
    Handshake();
    CTwainClient* client = m_pTask->GetTwainClient();
    // This callback waits for the page, so it needs its own thread; otherwise the acknowledgement
    // below could not be sent.
    std::thread engine([&] { client->OnPostLoad("/Users/a", "b.png", 3); });
    SentText load = WaitForEvent("OnPostLoad");
    ASSERT_FALSE(load.text.empty());
    // The three arguments arrive as one string joined by commas, the first two encoded and the 3
    // as plain digits.
    EXPECT_EQ(Parse(load.text)["result"][1], "L1VzZXJzL2E=,Yi5wbmc=,3");
    Acknowledge("OnPostLoad", Parse(load.text)["result"][0].asString());
    engine.join();

    // Neither of these events waits, so they can be raised on the test thread itself.
    client->OnTransferCancelled();
    client->OnSourceUIClose();
    EXPECT_FALSE(WaitForEvent("OnTransferCancelled").text.empty());
    EXPECT_FALSE(WaitForEvent("OnSourceUIClose").text.empty());

    // The dispatcher's end drops its subscriptions: the engine's events then reach nobody.
    m_pTask->WaitforCommandFinish();
    const size_t before = m_Recorder.Count();
    client->OnTransferCancelled();
    EXPECT_EQ(m_Recorder.Count(), before);
}

TEST_F(EventTest, EventsCarryTheIdsOfALongCommand) {
    m_pTask->SetCommandForTests("LoadImageFromBytes", [](TwainTask& t, CommandStruct* command) {
        t.OnTransferCancelledEvent();
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    // The doubled escapes put a backslash and a quote into the JSON, which parse to a plain quote.
    // The event has to escape that quote again, or its own text would not parse. The 100000
    // characters make the request long, with the cmdId behind them.
    const std::string text =
        Command("c1", "LoadImageFromBytes", "[\"" + std::string(100000, 'A') + "\"]", "long \\\" one");
    // No handshake is needed, because this WebSocket request itself points the event channel at
    // the page.
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, text), true);
    Json::Value event = Parse(WaitForEvent("OnTransferCancelled").text);
    EXPECT_EQ(event["id"], "c1");
    EXPECT_EQ(event["cmdId"], "long \" one");
}

// Each round sends four acknowledgements while one raiser waits: a number never issued, none at
// all, the live handle, and the live handle once more. Only the third may wake the raiser.
TEST_F(EventTest, AcknowledgementsCountOnceAndOnlyForLiveHandles) {
    Handshake();
    struct Case {
        const char* name;
        std::function<void(TwainTask&)> raise;
        // Chooses how the live handle is sent, as a JSON number or as a string of digits, so both
        // forms are covered.
        bool asNumber;
        int unknownCode;
    };
    // The refusal code belongs to the acknowledged method: -2201 for the transfer and capture
    // events, -2202 for OnPostLoad and OnGetFilePath.
    const std::vector<Case> cases = {
        {"OnPostTransfer", [](TwainTask& t) { t.OnPostTransferEvent(1); }, false, -2201},
        {"OnPreTransfer", [](TwainTask& t) { t.OnPreTransferEvent(); }, true, -2201},
        {"OnCaptureError", [](TwainTask& t) { t.OnTransferErrorEvent(2); }, true, -2201},
        {"OnPostLoad", [](TwainTask& t) { t.OnPostLoadEvent("x"); }, false, -2202},
        {"OnGetFilePath", [](TwainTask& t) { t.OnGetFilePathEvent("x"); }, true, -2202},
    };
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_Recorder.Count();
        std::thread raiser([&] { c.raise(*m_pTask); });
        ASSERT_TRUE(m_Recorder.WaitForCount(before + 1));
        Json::Value message = Parse(m_Recorder.Texts()[before].text);
        ASSERT_EQ(message["event"], c.name);
        const std::string handle = message["result"][0].asString();
        // A number that was never issued wakes nothing.
        const std::string never = std::to_string(std::stoll(handle) + 1000000);
        // Every refused acknowledgement gets a new cmdId. WaitFor returns the oldest match, so a
        // repeated id would find an earlier reply.
        std::string id = std::to_string(++next);
        Acknowledge(c.name, never, id);
        Json::Value refused = Parse(ReplyTo(id).text);
        EXPECT_EQ(refused["exception"], c.unknownCode);
        // Unlike an acknowledgement that counts, a refused one is answered, with its code and a
        // false result.
        EXPECT_EQ(refused["result"], Parse("[false]"));
        EXPECT_EQ(m_pTask->LiveHandleCount(), 1u);
        // No parameter at all.
        id = std::to_string(++next);
        // Built by hand because Acknowledge always adds brackets; here the "parameter" member is
        // missing altogether.
        m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", c.name, "", id)), true);
        // A missing handle gives -2202 for every name, including those whose unknown handle gives
        // -2201.
        EXPECT_EQ(Parse(ReplyTo(id).text)["exception"], -2202);
        // The live one, as a JSON number or as its digits.
        Acknowledge(c.name, c.asNumber ? handle : "\"" + handle + "\"", "live");
        // The join guarantees that the raiser has closed its handle, so the repeat below cannot
        // arrive while it is still live.
        raiser.join();
        // Again: the raiser has closed it.
        id = std::to_string(++next);
        Acknowledge(c.name, handle, id);
        EXPECT_EQ(Parse(ReplyTo(id).text)["exception"], c.unknownCode);
    }
    // No text at all may carry "live". Events do not either, because the repeated acknowledgement
    // becomes the latest WebSocket request before the next round raises one.
    for (const SentText& s : m_Recorder.Texts()) EXPECT_NE(Parse(s.text)["cmdId"], "live") << s.text;
}

// A message that is never waited for names a handle that is already gone when the page reads
// it: its acknowledgement is refused as an unknown handle's, and it wakes no raiser that waits
// meanwhile, whose own handle counts as before.
TEST_F(EventTest, AcknowledgementsOfUnwaitedMessagesAreRefusedAndWakeNoOne) {
    Handshake();
    size_t before = m_Recorder.Count();
    // This raiser waits through the whole loop, and its handle is the one that must survive every
    // refusal.
    std::thread waiting([&] { m_pTask->OnPreTransferEvent(); });
    ASSERT_TRUE(m_Recorder.WaitForCount(before + 1));
    const std::string live = Parse(m_Recorder.Texts()[before].text)["result"][0].asString();
    struct Case {
        const char* event;
        std::function<void(TwainTask&)> raise;
    };
    const std::vector<Case> cases = {
        {"OnBitmapChanged", [](TwainTask& t) { t.OnBitmapChangedEvent({"0", BitmapChangedAppended, 0, 1, 40}); }},
        {"OnPercentDone", [](TwainTask& t) { t.OnPercentDoneEvent({50, "Uploading...", true, "ftp"}); }},
        {"OnTransferCancelled", [](TwainTask& t) { t.OnTransferCancelledEvent(); }},
        {"OnTransferError", [](TwainTask& t) { t.OnTransferErrorEvent(1); }},
        {"OnPostAllTransfers", [](TwainTask& t) { t.OnPostAllTransfersEvent(1); }},
        {"OnSourceUIClose", [](TwainTask& t) { t.OnSourceUICloseEvent(); }},
    };
    // Starts with the waiting raiser's handle, so a message that reused that number would be
    // caught as well.
    std::set<std::string> handles{live};
    int next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        before = m_Recorder.Count();
        c.raise(*m_pTask);
        // Checked without waiting, since these raisers send on this thread and return at once.
        ASSERT_EQ(m_Recorder.Count(), before + 1);
        Json::Value message = Parse(m_Recorder.Texts()[before].text);
        ASSERT_EQ(message["event"], c.event);
        const std::string handle = message["result"][0].asString();
        EXPECT_TRUE(handles.insert(handle).second) << "handle " << handle << " was issued before";
        // The one live handle is the waiting raiser's; the message just sent has already given up
        // its own.
        EXPECT_EQ(m_pTask->LiveHandleCount(), 1u);
        // The same dead handle is tried on a method of each refusal code, so the code must come
        // from the method and not from the event that issued the handle. Spelling out the first
        // pair gives the list its element type.
        for (const auto& [name, code] : {std::pair<const char*, int>{"OnPreTransfer", -2201}, {"OnPostLoad", -2202}}) {
            const std::string id = std::to_string(++next);
            Acknowledge(name, "\"" + handle + "\"", id);
            Json::Value refused = Parse(ReplyTo(id).text);
            EXPECT_EQ(refused["exception"], code) << name;
            EXPECT_EQ(refused["result"], Parse("[false]")) << name;
        }
        EXPECT_EQ(m_pTask->LiveHandleCount(), 1u) << "the waiting raiser was woken";
    }
    // Still accepted after all the refusals: the raiser returns, and the loop below finds no reply
    // to it.
    Acknowledge("OnPreTransfer", "\"" + live + "\"", "live");
    waiting.join();
    EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
    for (const SentText& s : m_Recorder.Texts()) EXPECT_NE(Parse(s.text)["cmdId"], "live") << s.text;
}

TEST_F(EventTest, AnUnacknowledgedEventStopsWaitingAtItsLimit) {
    // A limit of 1 lets the wait run out after about a second, which the time check below relies
    // on.
    ASSERT_TRUE(SetConfigurationToInitFile("EventAckTimeout", 1, nullptr));
    Handshake();
    const auto start = Clock::now();
    m_pTask->OnPostTransferEvent(1);
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    // The lower bound leaves 50 ms for timer inaccuracy; the generous upper one only has to show
    // that the wait ended.
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
    // Text 0 is the handshake's reply and text 1 the event, so the handle is read from index 1.
    ASSERT_EQ(m_Recorder.Count(), 2u);
    const std::string handle = Parse(m_Recorder.Texts()[1].text)["result"][0].asString();
    // When the limit passed, the raiser closed its handle, so the late answer is refused like any
    // unknown one.
    Acknowledge("OnPostTransfer", handle, "late");
    EXPECT_EQ(Parse(ReplyTo("late").text)["exception"], -2201);
    // The setting would carry over into later tests, so the limit is raised again.
    SetConfigurationToInitFile("EventAckTimeout", 300, nullptr);
}

TEST_F(EventTest, AMessageThatCannotBeSentIsNotWaitedFor) {
    // No WebSocket request yet: nowhere to send, so nobody could acknowledge.
    const auto start = Clock::now();
    m_pTask->OnPreTransferEvent();
    m_pTask->OnPostLoadEvent("x");
    m_pTask->OnTransferCancelledEvent();
    // Three calls together stay under two seconds, which they could not if one of them sat out a
    // long acknowledgement limit.
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 2000);
    EXPECT_EQ(m_Recorder.Count(), 0u);
    EXPECT_EQ(m_pTask->LiveHandleCount(), 0u);
    // An HTTP request does not point the channel anywhere either.
    m_pTask->SetCommandForTests("Plain", [](TwainTask& t, CommandStruct* command) {
        // Raised inside the handler: if it waited here, the reply to this very command would be
        // held up.
        t.OnPreTransferEvent();
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "Plain", "", "h"), Way::Http, 20), false);
    SentText reply = ReplyTo("h");
    EXPECT_EQ(reply.connection, 20);
    // The reply is the only text, so the event was not sent to the HTTP connection either.
    EXPECT_EQ(m_Recorder.Count(), 1u);
}

TEST_F(EventTest, LoadEventsOfAnHttpLoadFollowItsReply) {
    Handshake();
    // Both events belong to the kind that waits. Run by HTTP, the handler must nevertheless return
    // without any acknowledgement, because its events are held back until the reply is out.
    m_pTask->SetCommandForTests("LoadImage", [](TwainTask& t, CommandStruct* command) {
        t.OnPostLoadEvent("first");
        t.OnGetFilePathEvent("second");
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    // By HTTP: the reply first, then the held-back events in order, each waiting in turn.
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "LoadImage", "", "http"), Way::Http, 20), false);
    SentText first = WaitForEvent("OnPostLoad");
    ASSERT_FALSE(first.text.empty());
    std::vector<SentText> texts = m_Recorder.Texts();
    // The three texts are the handshake's reply, the HTTP reply and OnPostLoad. OnGetFilePath is
    // still missing because the first event has not been acknowledged.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1].connection, 20);
    EXPECT_EQ(Parse(texts[1].text)["cmdId"], "http");
    EXPECT_EQ(Parse(first.text)["result"][1], "first");
    // Ends the first event's wait, and only then does the second go out.
    Acknowledge("OnPostLoad", Parse(first.text)["result"][0].asString());
    SentText second = WaitForEvent("OnGetFilePath");
    EXPECT_EQ(Parse(second.text)["result"][1], "second");
    Acknowledge("OnGetFilePath", Parse(second.text)["result"][0].asString());

    // By WebSocket: the events go out at once, while the command runs, before its reply.
    const size_t before = m_Recorder.Count();
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "LoadImage", "", "ws")), true);
    // The handler is now blocked inside its first raiser, so the next text must be that event and
    // not the reply.
    ASSERT_TRUE(m_Recorder.WaitForCount(before + 1));
    Json::Value event = Parse(m_Recorder.Texts()[before].text);
    EXPECT_EQ(event["event"], "OnPostLoad");
    EXPECT_EQ(event["cmdId"], "ws");
    Acknowledge("OnPostLoad", event["result"][0].asString());
    ASSERT_TRUE(m_Recorder.WaitForCount(before + 2));
    event = Parse(m_Recorder.Texts()[before + 1].text);
    EXPECT_EQ(event["event"], "OnGetFilePath");
    Acknowledge("OnGetFilePath", event["result"][0].asString());
    // Both events carry "ws" as well; ReplyTo passes over them because they have no "method"
    // member.
    EXPECT_EQ(Parse(ReplyTo("ws").text)["result"], Parse("[true]"));
}

// While a raiser waits for the page, its thread takes over work queued for queue 3, so a load can
// finish although a scan occupies that queue's own thread.
TEST_F(EventTest, AWaitingRaiserRunsQueuedFileWork) {
    Handshake();
    Gate scan;
    m_pTask->SetCommandForTests("AcquireImage", scan.Handler());
    // A promise can be fulfilled only once, so the handler below must not run a second time.
    std::promise<std::thread::id> ranOn;
    m_pTask->SetCommandForTests("LoadImage", [&](TwainTask& t, CommandStruct* command) {
        ranOn.set_value(std::this_thread::get_id());
        return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
    });
    // Queue 3's own thread is busy with a scan.
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "AcquireImage", "", "scan")), true);
    // Only once the scan is inside the Gate is the queue's thread certainly busy, leaving the
    // raiser as the one to run the load.
    ASSERT_TRUE(scan.WaitEntered());
    std::thread::id raiserThread;
    std::thread raiser([&] {
        // Written before the event is raised and read after the join, so it needs no lock.
        raiserThread = std::this_thread::get_id();
        m_pTask->OnPostTransferEvent(1);
    });
    SentText event = WaitForEvent("OnPostTransfer");
    ASSERT_FALSE(event.text.empty());
    m_pTask->AddCommandQueue(MakeRequest(m_Recorder, Command("c1", "LoadImage", "", "load")), true);
    std::future<std::thread::id> ran = ranOn.get_future();
    // The load must run while the Gate is still shut and the event unacknowledged; otherwise this
    // wait runs out.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(ReplyTo("load").text.empty());
    Acknowledge("OnPostTransfer", Parse(event.text)["result"][0].asString());
    raiser.join();
    EXPECT_EQ(ran.get(), raiserThread);
    // The Gate opens only after the thread check. The reply is awaited because the scan's handler
    // uses the local Gate, which must not go away under it.
    scan.Open();
    EXPECT_FALSE(ReplyTo("scan").text.empty());
}

TEST_F(EventTest, AStoppingDispatcherEndsAWait) {
    Handshake();
    std::thread raiser([&] { m_pTask->OnPreTransferEvent(); });
    // Having seen the event proves that the raiser has sent it, so the stop below meets a raiser
    // that is owed an acknowledgement.
    ASSERT_FALSE(WaitForEvent("OnPreTransfer").text.empty());
    const auto start = Clock::now();
    // Nobody acknowledges the event, so the join can only succeed quickly if stopping the
    // dispatcher ends the wait.
    m_pTask->WaitforCommandFinish();
    raiser.join();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 5000);
}

}  // namespace
