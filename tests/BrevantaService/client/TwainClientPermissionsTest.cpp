// The permission checks of the client object against a real worker: the host executable in
// "scan" mode, started by the client itself, shows the permission window, which the scripted
// responder answers and records. The store of standing answers is this process's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "KovraneScanning/LocalSecurityAuth.h"
#include "Pub/ProcessUser.h"
#include "tests/common/ScratchFolders.h"
#include "tests/common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kvtest;

// The rows of the permission window, from the top.
constexpr int kAllowOnce = 0;
constexpr int kAlwaysAllow = 1;
constexpr int kBlockOnce = 2;
constexpr int kAlwaysBlock = 3;

// Plain reads: a file of /proc whose process ends while it is read gives "" instead of a
// stream exception.
using kvtest::ReadText;

class TwainClientPermissionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Socket paths must fit a socket address: a short folder of our own.
        static std::string temp = [] {
            char pattern[] = "/tmp/kvp-XXXXXX";
            return std::string(mkdtemp(pattern) ? pattern : "/tmp");
        }();
        fs::create_directories(temp + "/work");
        fs::permissions(temp + "/work", fs::perms::owner_all, fs::perm_options::replace);
        setenv("TEMP", temp.c_str(), 1);
        setenv("KOVRANE_WORK_FOLDER", (temp + "/work").c_str(), 1);
        ASSERT_TRUE(InitProgramInfo());
        // A window that never answers fails the test in a minute or so, not at the test's limit.
        SetConfigurationToInitFile("SecurityDialogTimeout", 20, "KS");
        SetExeFile(KV_HOST_EXE);
        SetModulePath(KV_MODULE_SO);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(temp, ignored);
        });
        s_temp = temp;
    }
    void SetUp() override {
        Answers({});
        g_bEnableScannerAccessAuth = TRUE;
        g_bEnableFileAccessAuth = TRUE;
        g_bEnableWebcamAccessAuth = TRUE;
        CLocalSecurityAuth::GetInstance()->RemoveAllAuthorizations();
    }
    void TearDown() override {
        client.reset();
        unsetenv("KV_TEST_DIALOGS");
        g_bEnableScannerAccessAuth = TRUE;
        g_bEnableFileAccessAuth = TRUE;
        g_bEnableWebcamAccessAuth = TRUE;
    }
    // A client of the site, its worker started as the first request of a page would.
    void NewClient(const std::string& site) {
        client = std::make_unique<CTwainClient>();
        ASSERT_TRUE(client->SetDomain(site));
        client->SetClientSock(7);
        // A worker whose client goes before it connects waits out its own accept limit, and
        // keeps the test's output open meanwhile.
        ASSERT_TRUE(client->GetIfServerReady(10000));
    }
    // The answers the windows of the clients made next will take, one a line. Each set has a
    // script of its own: the responder counts the answers used in the script's record.
    void Answers(const std::vector<int>& rows) {
        static int counter = 0;
        m_script = s_temp + "/answers" + std::to_string(++counter) + ".txt";
        setenv("KV_TEST_DIALOGS", m_script.c_str(), 1);
        std::string text;
        for (int row : rows) text += row < 0 ? std::string("cancel\n") : "choose\t" + std::to_string(row) + "\n";
        WriteBytes(m_script, text);
    }
    // How many windows have been shown, and the record of the last.
    int Windows() {
        std::string record = ReadText(m_script + ".record");
        return static_cast<int>(std::count(record.begin(), record.end(), '\n'));
    }

    static std::string s_temp;
    std::string m_script;
    std::unique_ptr<CTwainClient> client;
};

std::string TwainClientPermissionsTest::s_temp;

// The processes whose arguments name the socket: the workers of one client.
int WorkersOf(const std::string& socketName) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string arguments = ReadText(entry.path().string() + "/cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find(" scan " + socketName + " ") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(TwainClientPermissionsTest, TheScannerIsAskedOnceAndARefusalStands) {
    struct SCase {
        const char* what;
        int row;
        bool allowed;
    };
    const SCase cases[] = {
        {"allow once", kAllowOnce, true},
        {"always allow", kAlwaysAllow, true},
        {"block once", kBlockOnce, false},
        {"always block", kAlwaysBlock, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalSecurityAuth::GetInstance()->RemoveAllAuthorizations();
        Answers({c.row});
        const int before = 0;
        NewClient("https://scan.example");
        EXPECT_EQ(client->GetIfAllowScan(), c.allowed);
        EXPECT_EQ(Windows(), before + 1);
        for (int i = 0; i < 3; ++i) {
            client->SetErrorCode(0);
            EXPECT_EQ(client->GetIfAllowScan(), c.allowed);
            EXPECT_EQ(client->m_nErrorCode, c.allowed ? 0 : -2133);
        }
        // No further window: the answer is the client's.
        EXPECT_EQ(Windows(), before + 1);
        if (!c.allowed) {
            EXPECT_EQ(client->GetErrorStringAsUtf8(), "You have disabled the scanning process out of security concerns.");
        }
    }
    EXPECT_NE(ReadText(m_script + ".record").find("scan.example"), std::string::npos);
}

TEST_F(TwainClientPermissionsTest, ACancelledWindowIsAskedAgain) {
    Answers({-1, kAllowOnce});
    NewClient("https://cancel.example");
    EXPECT_FALSE(client->GetIfAllowScan());
    EXPECT_EQ(client->m_nErrorCode, -2133);
    EXPECT_EQ(client->m_nScanAuthResult.load(), 0);
    EXPECT_TRUE(client->GetIfAllowScan());
    EXPECT_EQ(Windows(), 2);
}

TEST_F(TwainClientPermissionsTest, RemovingTheStoredAnswersTakesBackAnOpenClientsOwn) {
    struct SCase {
        const char* what;
        int first, afterRemoval;
        bool allowedFirst, allowedAfter;
    };
    const SCase cases[] = {
        {"a block taken back", kAlwaysBlock, kAllowOnce, false, true},
        {"an allowance taken back", kAlwaysAllow, kBlockOnce, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLocalSecurityAuth::GetInstance()->RemoveAllAuthorizations();
        Answers({c.first, c.afterRemoval});
        NewClient("https://removal.example");
        EXPECT_EQ(client->GetIfAllowAccessFile(0), c.allowedFirst);
        EXPECT_EQ(client->GetIfAllowAccessFile(0), c.allowedFirst);
        EXPECT_EQ(Windows(), 1);
        CLocalSecurityAuth::GetInstance()->RemoveAllAuthorizations();
        EXPECT_EQ(client->GetIfAllowAccessFile(0), c.allowedAfter);
        EXPECT_EQ(Windows(), 2);
        // The new answer is cached again.
        EXPECT_EQ(client->GetIfAllowAccessFile(0), c.allowedAfter);
        EXPECT_EQ(Windows(), 2);
    }
}

TEST_F(TwainClientPermissionsTest, APanelPickedFileNeedsNoPermissionButANamedPathDoes) {
    Answers({kBlockOnce});
    NewClient("https://files.example");
    EXPECT_TRUE(client->GetIfAllowAccessFile(1));
    EXPECT_EQ(Windows(), 0);
    EXPECT_EQ(client->m_nFileAuthResult.load(), 0);
    EXPECT_FALSE(client->GetIfAllowAccessFile(0));
    EXPECT_EQ(client->m_nErrorCode, -2134);
    EXPECT_EQ(Windows(), 1);
    // Once refused, a panel does not lift the refusal.
    EXPECT_FALSE(client->GetIfAllowAccessFile(1));
    EXPECT_EQ(client->GetErrorStringAsUtf8(), "You have disallowed access to local files out of security concerns.");
    // Without panels the page's choice is a named path too.
    Answers({kBlockOnce});
    NewClient("https://files.example");
    client->m_bShowFileDialog = 0;
    EXPECT_FALSE(client->GetIfAllowAccessFile(1));
    EXPECT_EQ(Windows(), 1);
}

TEST_F(TwainClientPermissionsTest, TheCameraRefusalAndSwitchedOffChecks) {
    Answers({kAlwaysBlock});
    NewClient("https://camera.example");
    EXPECT_FALSE(client->GetIfAllowCapture());
    EXPECT_EQ(client->m_nErrorCode, -2135);
    EXPECT_EQ(client->GetErrorStringAsUtf8(), "You have disallowed access to local Webcams out of security concerns.");
    EXPECT_EQ(Windows(), 1);
    // Always Block is a standing answer: a new client of the site is refused without a window.
    NewClient("https://camera.example");
    EXPECT_FALSE(client->GetIfAllowCapture());
    EXPECT_EQ(Windows(), 1);

    // A switch that is off asks nothing and allows.
    g_bEnableScannerAccessAuth = FALSE;
    g_bEnableFileAccessAuth = FALSE;
    g_bEnableWebcamAccessAuth = FALSE;
    NewClient("https://camera.example");
    client->SetErrorCode(0);
    EXPECT_TRUE(client->GetIfAllowScan());
    EXPECT_TRUE(client->GetIfAllowAccessFile(0));
    EXPECT_TRUE(client->GetIfAllowCapture());
    EXPECT_EQ(client->m_nErrorCode, 0);
    EXPECT_EQ(Windows(), 1);
}

TEST_F(TwainClientPermissionsTest, SessionNamesDifferBetweenClientsAndAPagesOwnIsKept) {
    // A standing answer of the site, so that no window is needed.
    CLocalSecurityAuth::GetInstance()->SaveSecurityAuthResult(
        GetCurrentUserName(), CLocalSecurityAuth::GetServerName("https://known.example"), "", SECURITY_AUTH_SCANNER,
        SECURITY_AUTH_ALWAYS_ALLOW);
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        CTwainClient other;
        ASSERT_TRUE(other.SetDomain("https://known.example"));
        EXPECT_EQ(other.AuthenticateRequest(SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
        std::string name = other.GetSessionName();
        EXPECT_EQ(name.rfind("session_", 0), 0u) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 2u);
    CTwainClient page;
    page.SetSessionName("page-session-7");
    ASSERT_TRUE(page.SetDomain("https://known.example"));
    EXPECT_TRUE(page.GetIfAllowScan());
    EXPECT_EQ(page.GetSessionName(), "page-session-7");
    EXPECT_EQ(Windows(), 0);
}

TEST_F(TwainClientPermissionsTest, ASecondSocketIdStartsNoSecondWorker) {
    Answers({kAllowOnce});
    NewClient("https://sock.example");
    EXPECT_EQ(client->GetClientSock(), 7);
    EXPECT_TRUE(client->GetIfServerReady(10000));
    std::string socket = client->GetSocketPath();
    // At once, while a worker may still be coming up, and again once it is there.
    client = std::make_unique<CTwainClient>();
    ASSERT_TRUE(client->SetDomain("https://sock.example"));
    client->SetClientSock(7);
    client->SetClientSock(9);
    EXPECT_TRUE(client->GetIfServerReady(10000));
    socket = client->GetSocketPath();
    client->SetClientSock(9);
    EXPECT_EQ(client->GetClientSock(), 7);
    EXPECT_EQ(WorkersOf(client->GetSocketName()), 1);
    // The one worker answers; the socket is the first one's.
    EXPECT_TRUE(client->GetIfAllowScan());
    EXPECT_EQ(client->GetSocketPath(), socket);
}

}  // namespace
