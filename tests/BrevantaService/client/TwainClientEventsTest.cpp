// The client object's events, texts, origin pinning and string hand-back, in-process: none of
// these needs a worker. The texts are checked against base64(1), not against our own encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "Broker/Broker.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "tests/common/TestSupport.h"

namespace {

using namespace kvtest;

// Everything the client raises, in order, as text.
class CEventRecorder {
public:
    // Each delegate holds this recorder's bare address, so the recorder must not be moved or
    // destroyed while it is hooked up. The client is held by reference and has to outlive it. A
    // handler's parameter list must match the template arguments of its delegate, such as int and
    // std::string for the operation error.
    explicit CEventRecorder(CTwainClient& client) : m_Client(client) {
        client.m_eventPreTransfer += events::delegate0<CEventRecorder, CEventRecorder>(this, &CEventRecorder::PreTransfer);
        client.m_eventPostTransfer +=
            events::delegate1<CEventRecorder, CEventRecorder, int>(this, &CEventRecorder::PostTransfer);
        client.m_eventPostAllTransfers +=
            events::delegate1<CEventRecorder, CEventRecorder, int>(this, &CEventRecorder::PostAll);
        client.m_eventPreAllTransfers +=
            events::delegate1<CEventRecorder, CEventRecorder, int>(this, &CEventRecorder::PreAll);
        client.m_eventTransferCancelled +=
            events::delegate0<CEventRecorder, CEventRecorder>(this, &CEventRecorder::Cancelled);
        client.m_eventTransferError +=
            events::delegate1<CEventRecorder, CEventRecorder, int>(this, &CEventRecorder::TransferError);
        client.m_eventSourceUIClose +=
            events::delegate0<CEventRecorder, CEventRecorder>(this, &CEventRecorder::UIClose);
        client.m_eventBitmapChanged +=
            events::delegate1<CEventRecorder, CEventRecorder, CTwainClient::SOnBitmapChanged>(
                this, &CEventRecorder::BitmapChanged);
        client.m_eventOperationError +=
            events::delegate2<CEventRecorder, CEventRecorder, int, std::string>(this, &CEventRecorder::OperationError);
        client.m_eventPostLoad +=
            events::delegate1<CEventRecorder, CEventRecorder, const std::string&>(this, &CEventRecorder::PostLoad);
        client.m_eventGetFilePath +=
            events::delegate1<CEventRecorder, CEventRecorder, const std::string&>(this, &CEventRecorder::FilePath);
        client.m_eventPercentDone +=
            events::delegate1<CEventRecorder, CEventRecorder, CTwainClient::SOnPercentDone>(
                this, &CEventRecorder::PercentDone);
    }
    // Clears the same twelve events the constructor hooked. One left out would keep a pointer to a
    // dead recorder and call it the next time the client raises that event, so an event added
    // above needs its line here too.
    ~CEventRecorder() {
        m_Client.m_eventPreTransfer.Clear();
        m_Client.m_eventPostTransfer.Clear();
        m_Client.m_eventPostAllTransfers.Clear();
        m_Client.m_eventPreAllTransfers.Clear();
        m_Client.m_eventTransferCancelled.Clear();
        m_Client.m_eventTransferError.Clear();
        m_Client.m_eventSourceUIClose.Clear();
        m_Client.m_eventBitmapChanged.Clear();
        m_Client.m_eventOperationError.Clear();
        m_Client.m_eventPostLoad.Clear();
        m_Client.m_eventGetFilePath.Clear();
        m_Client.m_eventPercentDone.Clear();
    }

    void PreTransfer() { seen.push_back("PreTransfer"); }
    void PostTransfer(int origin) { seen.push_back("PostTransfer " + std::to_string(origin)); }
    void PostAll(int origin) { seen.push_back("PostAllTransfers " + std::to_string(origin)); }
    void PreAll(int origin) { seen.push_back("PreAllTransfers " + std::to_string(origin)); }
    void Cancelled() { seen.push_back("TransferCancelled"); }
    void TransferError(int origin) { seen.push_back("TransferError " + std::to_string(origin)); }
    void UIClose() { seen.push_back("SourceUIClose"); }
    void BitmapChanged(CTwainClient::SOnBitmapChanged changed) {
        // The order is indexes, change type, current index, image count, current width.
        // "BitmapChanged [1,3] 4 0 2 31" is thus a change of type 4 to images 1 and 3, with image
        // 0 of 2 current and 31 pixels wide. The brackets keep an empty index list visible.
        seen.push_back("BitmapChanged [" + changed.indexes + "] " + std::to_string(changed.changeType) + " " +
                       std::to_string(changed.currentIndex) + " " + std::to_string(changed.imageCount) + " " +
                       std::to_string(changed.currentWidth));
    }
    void OperationError(int code, std::string text) {
        // An empty text still leaves the blank after the code, so the expected entry for code 1
        // without a message is "OperationError 1 ", with a trailing space.
        seen.push_back("OperationError " + std::to_string(code) + " " + text);
    }
    void PostLoad(const std::string& text) { seen.push_back("PostLoad " + text); }
    void FilePath(const std::string& text) { seen.push_back("GetFilePath " + text); }
    void PercentDone(CTwainClient::SOnPercentDone done) {
        // The status and the protocol are bracketed because either may be empty; the word between
        // them tells a file transfer (true) from a local operation (false).
        seen.push_back("PercentDone " + std::to_string(done.percent) + " [" + done.status + "] " +
                       (done.isTransfer ? "true" : "false") + " [" + done.protocol + "]");
    }

    // Grows for as long as the recorder lives. Tests that compare the whole list clear it between
    // steps, the others look at back().
    std::vector<std::string> seen;

private:
    CTwainClient& m_Client;
};

// Decodes through the command-line tool, by way of a scratch file that each call overwrites. A
// failed run is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then compares whatever was printed.
std::string Base64Decode(const std::string& text) {
    std::string path = TempPath("decode.txt");
    WriteBytes(path, text);
    ShellRun run = Shell("base64 -d '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
}

// Returns the whole log as it stands now, so a search in it also finds lines written by earlier
// steps or tests.
std::string ServiceLog() {
    std::vector<uint8_t> bytes = ReadBytes(g_log_file);
    return std::string(bytes.begin(), bytes.end());
}

class TwainClientEventsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come before InitProgramInfo so that the scratch folder is already named when it
        // runs; the last argument replaces a value inherited from the environment.
        setenv("KOVRANE_WORK_FOLDER", TempPath("work").c_str(), 1);
        ASSERT_TRUE(InitProgramInfo());
        g_enumLogLevel = 1;
    }
    void SetUp() override {
        // The switch is a global that outlives a test. It is put back here and in TearDown,
        // because the pinning test turns it on.
        g_bEnableCORSAll = FALSE;
        client = std::make_unique<CTwainClient>();
        recorder = std::make_unique<CEventRecorder>(*client);
    }
    void TearDown() override {
        // The recorder goes first: its destructor reaches into the client's events.
        recorder.reset();
        client.reset();
        g_bEnableCORSAll = FALSE;
    }

    // Declared before the recorder, so that plain member destruction, which runs in reverse, also
    // ends the recorder first.
    std::unique_ptr<CTwainClient> client;
    std::unique_ptr<CEventRecorder> recorder;
};

// The texts are comma-separated fields with folder and name in base64. Since base64 has no comma,
// a page can split them whatever characters the names hold.
TEST_F(TwainClientEventsTest, TheLoadAndFilePathTextsAreBuiltAsThePageReadsThem) {
    struct SCase {
        const char* folder;
        const char* name;
        int type;
        const char* expected;
    };
    // An empty or null folder drops out together with its comma, while an empty name keeps its
    // place. So "b.png" alone gives "Yi5wbmc=,3", a folder alone gives the folder, two commas and
    // the type, and neither gives ",3".
    const SCase cases[] = {
        {"/Users/a", "b.png", 3, "L1VzZXJzL2E=,Yi5wbmc=,3"},
        {"", "", 3, ",3"},
        {nullptr, nullptr, 3, ",3"},
        {"", "b.png", 3, "Yi5wbmc=,3"},
        {"/Users/a", "", 1, "L1VzZXJzL2E=,,1"},
    };
    for (const SCase& c : cases) {
        client->OnPostLoad(c.folder, c.name, c.type);
        EXPECT_EQ(recorder->seen.back(), std::string("PostLoad ") + c.expected);
    }
    // Here the message travels in the folder's field. Unlike in the load text, the empty last
    // field still has its comma, so the text ends in one.
    client->OnGetFilePath(0, -1, -1032, "User cancelled the operation.", "");
    EXPECT_EQ(recorder->seen.back(), "GetFilePath 0,-1,-1032,VXNlciBjYW5jZWxsZWQgdGhlIG9wZXJhdGlvbi4=,");
    client->OnGetFilePath(0, 2, 1, "/home/ü", "");
    EXPECT_EQ(recorder->seen.back().back(), ',');

    // Non-ASCII folders and names come back, through base64(1), as their UTF-8 bytes.
    const std::string folder = "/home/zoë/Документы", name = "スキャン 1.png";
    std::string text = CTwainClient::MakeLoadText(folder.c_str(), name.c_str(), 3);
    size_t comma = text.find(',');
    ASSERT_NE(comma, std::string::npos);
    EXPECT_EQ(Base64Decode(text.substr(0, comma)), folder);
    // The name lies between the first and the last comma; the type follows the last.
    EXPECT_EQ(Base64Decode(text.substr(comma + 1, text.rfind(',') - comma - 1)), name);
    text = CTwainClient::MakeFilePathText(0, 2, 1, folder.c_str(), name.c_str());
    EXPECT_EQ(text.substr(0, 6), "0,2,1,");
    // Skips the three numbers, six characters with their commas. What is left is two base64 fields
    // with one comma between them.
    std::string rest = text.substr(6);
    comma = rest.find(',');
    EXPECT_EQ(Base64Decode(rest.substr(0, comma)), folder);
    EXPECT_EQ(Base64Decode(rest.substr(comma + 1)), name);
}

// Negative percentages are states, not amounts: -2 and -1 both reach the page as -1 and differ in
// the status text. From 0 up the number itself is sent, with an empty status and "ftp" as
// protocol.
TEST_F(TwainClientEventsTest, FtpProgressAndTheCancelFlag) {
    struct SCase {
        short percent;
        const char* expected;
    };
    const SCase cases[] = {
        {-2, "PercentDone -1 [Uploading...] true []"},
        {-1, "PercentDone -1 [Downloading...] true []"},
        {37, "PercentDone 37 [] true [ftp]"},
        {100, "PercentDone 100 [] true [ftp]"},
    };
    for (const SCase& c : cases) {
        // Starts at 1 so that the check below proves the call wrote a 0 and did not merely leave
        // the flag alone.
        signed char cancel = 1;
        client->OnInternetTransferPercentage(c.percent, &cancel);
        EXPECT_EQ(recorder->seen.back(), c.expected);
        EXPECT_EQ(cancel, 0);
    }
    // With the client's flag set the call answers 1 through the pointer, which is how the transfer
    // learns that it should stop.
    client->m_bCancelTransfer = 1;
    signed char cancel = 0;
    client->OnInternetTransferPercentage(50, &cancel);
    EXPECT_EQ(cancel, 1);
    client->OnInternetTransferPercentage(60, nullptr);
    // Four entries from the table and one each for 50 and 60: progress is still raised after a
    // cancel and when no cancel pointer is given.
    EXPECT_EQ(recorder->seen.size(), 6u);
}

TEST_F(TwainClientEventsTest, OperationStatusAndTheOperationErrorEvent) {
    // Four calls make five entries, because OnAfterOperate raises two: a closing 100 percent with
    // an empty status, then the operation error. The start has no known amount and is reported as
    // -1, and a null status becomes an empty one.
    client->OnBeforeOperate(0, "Loading...");
    client->OnOperateStatus("Decoding...", 40);
    client->OnOperateStatus(nullptr, 50);
    client->OnAfterOperate(0, "Loading...", 1, "");
    const std::vector<std::string> status = {
        "PercentDone -1 [Loading...] false []",
        "PercentDone 40 [Decoding...] false []",
        "PercentDone 50 [] false []",
        "PercentDone 100 [] false []",
        "OperationError 1 ",
    };
    EXPECT_EQ(recorder->seen, status);

    // The extended form reports the error only: no 100 percent status.
    recorder->seen.clear();
    client->OnAfterOperateEx(0, -1036, "The file does not exist.", "", 0, "", "", "", "", "");
    EXPECT_EQ(recorder->seen, std::vector<std::string>{"OperationError -1036 The file does not exist."});

    recorder->seen.clear();
    // Only the code is set here. The message in the event is looked up from it, so the text and
    // the code cannot be passed separately.
    client->m_nErrorCode = -2133;
    client->RaiseOperationError();
    EXPECT_EQ(recorder->seen,
              std::vector<std::string>{"OperationError -2133 You have disabled the scanning process out of security concerns."});
}

TEST_F(TwainClientEventsTest, TransferEventsCarryTheirOrigin) {
    // Both rounds use one client, which shows that the origin follows the broker's flag at the
    // time of the event and is not fixed when the client is made. Scanner is 1, webcam is 2;
    // PreTransfer, TransferCancelled and SourceUIClose carry no origin.
    for (bool webcam : {false, true}) {
        recorder->seen.clear();
        client->GetBroker()->m_bWebcam = webcam;
        client->OnPreAllTransfers();
        client->OnPreTransfer();
        client->OnPostTransfer();
        client->OnTransferError();
        client->OnTransferCancelled();
        client->OnPostAllTransfers();
        client->OnSourceUIClose();
        const std::string origin = webcam ? "2" : "1";
        const std::vector<std::string> expected = {
            "PreAllTransfers " + origin, "PreTransfer", "PostTransfer " + origin, "TransferError " + origin,
            "TransferCancelled",        "PostAllTransfers " + origin, "SourceUIClose",
        };
        EXPECT_EQ(recorder->seen, expected);
    }
    client->GetBroker()->m_bWebcam = false;
}

TEST_F(TwainClientEventsTest, BitmapChangedJoinsTheIndexesAndReadsTheCurrentWidth) {
    // The two widths, 31 and 57, differ so that the last number of an entry tells which image was
    // looked up.
    ASSERT_TRUE(client->AddImage(DibCreate(31, 5, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0), TaskFromDefault));
    ASSERT_TRUE(client->AddImage(DibCreate(57, 9, 8, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0), TaskFromDefault));
    // The buffer's own notices came through the override.
    ASSERT_FALSE(recorder->seen.empty());
    EXPECT_EQ(recorder->seen.back(), "BitmapChanged [1] 1 1 2 57");

    client->m_nErrorCode = -1036;
    // Index 3 does not exist in a buffer of two images. It is passed on all the same: the list is
    // joined as given and not checked against the buffer.
    short two[] = {1, 3};
    client->OnBitmapChanged2(two, 2, BitmapChangedContent, 0, 2);
    EXPECT_EQ(recorder->seen.back(), "BitmapChanged [1,3] 4 0 2 31");
    client->OnBitmapChanged2(nullptr, 0, BitmapChangedContent, 1, 2);
    EXPECT_EQ(recorder->seen.back(), "BitmapChanged [] 4 1 2 57");
    short all[] = {-1};
    // The count printed is the argument, 0, although the buffer still holds both images. A current
    // index of -1 names no image, so the width is 0.
    client->OnBitmapChanged2(all, 1, BitmapChangedRemoved, -1, 0);
    EXPECT_EQ(recorder->seen.back(), "BitmapChanged [-1] 3 -1 0 0");
    // Index 5 is past the end of the buffer and also gives width 0 instead of an error.
    client->OnBitmapChanged2(two, 2, BitmapChangedContent, 5, 2);
    EXPECT_EQ(recorder->seen.back(), "BitmapChanged [1,3] 4 5 2 0");
    // Looking the image up is not an operation: the code stays.
    EXPECT_EQ(client->m_nErrorCode, -1036);
}

TEST_F(TwainClientEventsTest, TheClientIsPinnedToItsFirstSiteUnlessAnySiteMayUseIt) {
    struct SStep {
        const char* origin;
        bool accepted;
        const char* saved;  // the pinned domain afterwards
        const char* logged;  // the log line of a refusal
    };
    struct STable {
        bool anySite;
        std::vector<SStep> steps;
    };
    // Steps of a table run in order on one client and build on each other. With the switch off,
    // the first site is pinned; another host, another scheme or an empty origin is refused, while
    // a page path below the same site passes and is cut from the saved domain. With the switch on,
    // the saved domain simply follows each request, even an empty one.
    const STable tables[] = {
        {false,
         {
             {"https://a.example", true, "https://a.example", nullptr},
             {"https://b.example", false, "https://a.example",
              "Aeccss domain is different. saved domain = [https://a.example], current = [https://b.example]."},
             {"http://a.example", false, "https://a.example", nullptr},
             {"", false, "https://a.example", "Aeccss domain is different. saved domain = [https://a.example]."},
             {"https://a.example/page.html", true, "https://a.example", nullptr},
             // The same host in other letters passes, and the saved domain follows it.
             {"https://A.Example", true, "https://A.Example", nullptr},
             {"https://c.example", false, "https://A.Example", nullptr},
         }},
        {true,
         {
             {"https://a.example", true, "https://a.example", nullptr},
             {"https://b.example", true, "https://b.example", nullptr},
             {"", true, "", nullptr},
             {"https://c.example", true, "https://c.example", nullptr},
         }},
    };
    // The recorder listens to the fixture's client, which the tables replace.
    recorder.reset();
    for (const STable& table : tables) {
        SCOPED_TRACE(table.anySite ? "EnableCORSAll on" : "EnableCORSAll off");
        g_bEnableCORSAll = table.anySite ? TRUE : FALSE;
        // The pin belongs to the client object, so each table needs a new one, made after the
        // switch is set.
        client = std::make_unique<CTwainClient>();
        for (const SStep& step : table.steps) {
            SCOPED_TRACE(step.origin);
            // Taken before the request, to compare with after a refusal. An accepted origin is
            // kept in full, path included, unlike the saved domain.
            std::string origin = client->GetOrigin();
            EXPECT_EQ(client->SetDomain(step.origin), step.accepted);
            EXPECT_EQ(client->GetSavedDomain(), step.saved);
            // A refused request leaves the accepted origin in place.
            EXPECT_EQ(client->GetOrigin(), step.accepted ? std::string(step.origin) : origin);
            // Refusals without a line in the table are not checked against the log.
            if (step.logged) {
                EXPECT_NE(ServiceLog().find(step.logged), std::string::npos) << step.logged;
            }
        }
    }

    // A change of site forgets the cached answers; the same site in other letters keeps them.
    g_bEnableCORSAll = TRUE;
    client = std::make_unique<CTwainClient>();
    ASSERT_TRUE(client->SetDomain("https://a.example"));
    // Any values other than 0 would do: 0 stands for no cached answer, which is what the change of
    // site must bring back.
    client->m_nScanAuthResult = 2;
    client->m_nFileAuthResult = 4;
    client->m_nCaptureAuthResult = 1;
    ASSERT_TRUE(client->SetDomain("https://A.EXAMPLE"));
    EXPECT_EQ(client->m_nScanAuthResult.load(), 2);
    ASSERT_TRUE(client->SetDomain("https://b.example"));
    EXPECT_EQ(client->m_nScanAuthResult.load(), 0);
    EXPECT_EQ(client->m_nFileAuthResult.load(), 0);
    EXPECT_EQ(client->m_nCaptureAuthResult.load(), 0);
}

TEST_F(TwainClientEventsTest, StringHandBack) {
    // An empty text is a one-byte block; the reset clears the code, without it the code stays.
    client->m_nErrorCode = -1036;
    void* out = nullptr;
    // The last argument decides whether the error code is reset: 0 leaves it, 1 clears it. The
    // block handed back belongs to the caller, who frees it with GlobalFree.
    client->GenString(&out, const_cast<char*>(""), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GlobalSize(out), 1u);
    EXPECT_EQ(static_cast<char*>(out)[0], '\0');
    EXPECT_EQ(client->m_nErrorCode, -1036);
    GlobalFree(out);

    out = nullptr;
    const std::string text = "Scanner ü 1";
    client->GenString(&out, const_cast<char*>(text.c_str()), 1);
    ASSERT_NE(out, nullptr);
    // The size is counted in bytes, not characters: "ü" takes two in UTF-8, so these 11 characters
    // are 12 bytes and the block is 13 with its terminator.
    EXPECT_EQ(GlobalSize(out), text.size() + 1);
    EXPECT_STREQ(static_cast<char*>(out), text.c_str());
    EXPECT_EQ(client->m_nErrorCode, 0);
    GlobalFree(out);

    // Null text or out: nothing happens.
    client->m_nErrorCode = -1036;
    // A marker address that is never read through. Finding it unchanged shows that null text does
    // not even set the pointer to null.
    void* untouched = reinterpret_cast<void*>(0x10);
    client->GenString(&untouched, nullptr, 1);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x10));
    client->GenString(nullptr, const_cast<char*>("x"), 1);
    // Both calls asked for a reset, yet the code stands: the null checks come before the reset.
    EXPECT_EQ(client->m_nErrorCode, -1036);

    void* copy = client->SetString("abc", 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(GlobalSize(copy), 4u);
    EXPECT_STREQ(static_cast<char*>(copy), "abc");
    EXPECT_EQ(client->m_nErrorCode, 0);
    GlobalFree(copy);
    EXPECT_EQ(client->SetString(nullptr, 1), nullptr);

    // The error getters: the message of the code, the code left as it was.
    client->m_nErrorCode = -2134;
    int code = 0;
    client->GetErrorCode(&code);
    EXPECT_EQ(code, -2134);
    // The message is a block of its own, freed below by the caller like the ones from GenString.
    char* message = nullptr;
    client->GetErrorString(&message);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "You have disallowed access to local files out of security concerns.");
    GlobalFree(message);
    EXPECT_EQ(client->m_nErrorCode, -2134);
    client->m_nErrorCode = -2135;
    EXPECT_EQ(client->GetErrorStringAsUtf8(), "You have disallowed access to local Webcams out of security concerns.");
}

TEST_F(TwainClientEventsTest, ServiceSettingsOfTheConstructor) {
    EXPECT_EQ(client->m_nAddOnType, BrowserAddOnService);
    EXPECT_EQ(client->m_bShowFileDialog, 1);
    EXPECT_EQ(client->m_bShowProgressBar, 0);
    EXPECT_EQ(client->m_bShowCancelDialog, 0);
    EXPECT_EQ(client->m_bIfUseTwainDSM, 0);
    EXPECT_EQ(client->GetBrowserType(), 0);
    client->SetBrowserType(3);
    EXPECT_EQ(client->GetBrowserType(), 3);
    EXPECT_EQ(client->GetClientSock(), 0);
    // Starts at 0 so that the 1 checked below must have been written by the call.
    signed char answer = 0;
    client->SetLanguageForSecurity(5, &answer);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(client->m_nSecurityLanguage.load(), 5);
}

}  // namespace
