// The client's TWAIN operations through a real worker: the client starts the host executable
// in "scan" mode with the module, and the worker drives our virtual scanner, whose journal file
// shows what reached the data source manager.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "Pub/MemoryBlocks.h"
#include "tests/common/ScratchFolders.h"

namespace {

namespace fs = std::filesystem;

constexpr int kXResolution = 0x1118;
constexpr int kEnumeration = 4;

// One short temporary folder for the whole program, with the work folder, an empty SANE
// configuration and the configuration file, which turns every log line on.
const kvtest::ScratchFolders& TheFolders() {
    static const kvtest::ScratchFolders folders =
        kvtest::MakeScratchFolders({"kvo", "[KS]\nLogLevel=14\n", false, true});
    return folders;
}

using kvtest::ReadText;

// Whether a process of this user runs with the text in its arguments (the worker names its
// client's socket there).
bool ProcessWithArgument(const std::string& text) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string arguments = ReadText(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : arguments)
            if (c == '\0') c = ' ';
        if (arguments.find(text) != std::string::npos && arguments.find(" scan ") != std::string::npos) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool WaitUntil(const std::function<bool()>& condition, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RealWorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TheFolders();
        ASSERT_TRUE(InitProgramInfo());
        SetExeFile(KV_HOST_EXE);
        SetModulePath(KV_MODULE_SO);
        g_enumLogLevel = 2;
    }

    // Each test has a scenario and a journal of its own; the worker reads both names when it
    // starts, that is at the client's first operation.
    void Start(const std::string& scenario, const std::string& dialogs = "") {
        static int counter = 0;
        std::string base = TheFolders().temp + "/t" + std::to_string(++counter);
        m_journal = base + ".journal";
        m_dialogs = base + ".dialogs";
        std::ofstream(base + ".scenario") << scenario;
        std::ofstream(m_dialogs) << dialogs;
        setenv("KV_TWAIN_SCENARIO", (base + ".scenario").c_str(), 1);
        setenv("KV_TWAIN_JOURNAL", m_journal.c_str(), 1);
        setenv("KV_TEST_DIALOGS", m_dialogs.c_str(), 1);
        client = std::make_unique<CTwainClient>();
        client->m_bIfShowUI = 0;
        m_socket = client->GetSocketName();
    }
    void TearDown() override {
        client.reset();
        EXPECT_TRUE(WaitUntil([this] { return !ProcessWithArgument(m_socket); }, 10000))
            << "a worker outlived its client";
    }

    bool WorkerRuns() const { return ProcessWithArgument(m_socket); }
    std::string Journal() const { return ReadText(m_journal); }

    std::string Text(void (CTwainClient::*getter)(char**)) {
        char* text = nullptr;
        (client.get()->*getter)(&text);
        return Taken(text);
    }
    static std::string Taken(char* text) {
        std::string copy = text ? text : "(null)";
        if (text) GlobalFree(text);
        return copy;
    }

    // Source manager, first source, opened.
    void OpenTheSource() {
        signed char out = 0;
        client->OpenSourceManager(&out);
        ASSERT_EQ(out, 1) << client->m_nErrorCode;
        client->SelectSourceByIndex(0, &out);
        ASSERT_EQ(out, 1) << client->m_nErrorCode;
        client->OpenSource(&out);
        ASSERT_EQ(out, 1) << client->m_nErrorCode;
    }

    std::unique_ptr<CTwainClient> client;
    std::string m_journal, m_dialogs, m_socket;
};

TEST_F(RealWorkerTest, SourcesCapabilitiesAndShortcutsAgainstTheVirtualScanner) {
    Start("pages = 1\n");
    signed char out = 9;

    // Nothing can be asked of a capability before a source is open.
    client->CapIfSupported(1, &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -1031);

    client->OpenSourceManager(&out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_TRUE(WorkerRuns());
    short count = 0;
    client->GetSourceCount(&count);
    EXPECT_EQ(count, 1);
    char* name = nullptr;
    client->SourceNameItems(0, &name);
    EXPECT_EQ(Taken(name), "Kovrane Virtual Scanner");
    name = nullptr;
    client->SourceNameItems(1, &name);
    EXPECT_EQ(Taken(name), "");
    client->SelectSourceByIndex(0, &out);
    ASSERT_EQ(out, 1);
    client->OpenSource(&out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_EQ(Text(&CTwainClient::GetCurrentSourceName), "Kovrane Virtual Scanner");

    // The X resolution as the scanner offers it: an enumeration, current 100.
    client->SetCapability(kXResolution);
    EXPECT_EQ(client->m_nErrorCode, 0);
    client->CapGet(&out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    int type = 0, items = 0, current = -1;
    client->GetCapType(&type);
    client->GetCapNumItems(&items);
    client->GetCapCurrentIndex(&current);
    EXPECT_EQ(type, kEnumeration);
    ASSERT_EQ(items, 5);
    EXPECT_EQ(current, 1);
    const double offered[] = {75, 100, 150, 200, 300};
    for (int i = 0; i < items; ++i) {
        double value = 0;
        client->GetCapItems(i, &value);
        EXPECT_EQ(value, offered[i]) << i;
    }
    client->CapIfSupported(1, &out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;

    EXPECT_TRUE(client->SetResolution(200.0f)) << client->m_nErrorCode;
    float resolution = 0;
    client->GetResolution(&resolution);
    EXPECT_EQ(resolution, 200.0f);
    EXPECT_EQ(client->m_nErrorCode, 0);

    // The feeder flag: 2 is no true.
    struct Step {
        signed char given, read;
    };
    for (Step s : {Step{0, 0}, Step{1, 1}, Step{2, 0}}) {
        EXPECT_TRUE(client->SetIfFeederEnabled(s.given)) << int(s.given);
        client->GetIfFeederEnabled(&out);
        EXPECT_EQ(out, s.read) << int(s.given);
    }

    client->CloseSourceManager(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_TRUE(WaitUntil([this] { return !WorkerRuns(); }, 5000)) << "the worker did not end";
    EXPECT_NE(Journal().find("DAT=0x0004 MSG=0x0302 RC=0"), std::string::npos) << Journal();
}

TEST_F(RealWorkerTest, ShortcutRulesAndSourceSettings) {
    Start("pages = 1\n");
    OpenTheSource();
    signed char out = 9;

    // A capability the scanner lacks reads as 0 or false, with the read's code.
    int duplex = 7;
    client->GetDuplex(&duplex);
    EXPECT_EQ(duplex, 0);
    EXPECT_NE(client->m_nErrorCode, 0);
    client->GetIfAutoBright(&out);
    EXPECT_EQ(out, 0);

    for (signed char given : {1, 2, 0}) {
        EXPECT_TRUE(client->SetIfDuplexEnabled(given)) << int(given);
        client->GetIfDuplexEnabled(&out);
        EXPECT_EQ(out, given == 1 ? 1 : 0) << int(given);
        EXPECT_EQ(client->m_nErrorCode, 0);
    }
    EXPECT_TRUE(client->SetBrightness(100.5f)) << client->m_nErrorCode;
    float brightness = 0;
    client->GetBrightness(&brightness);
    EXPECT_EQ(brightness, 100.5f);
    // A feeder that takes on and off, without CAP_AUTOFEED.
    int device = 0;
    client->GetDeviceType(&device);
    EXPECT_EQ(device, 5);

    // The help text of the chosen capability arrives in the one-value string.
    client->SetCapability(kXResolution);
    client->CapGetHelp(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_EQ(Text(&CTwainClient::GetCapValueString), "Help for X resolution.");

    client->SetImageLayout(0.5f, 0.5f, 2, 1.5f, &out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    client->ResetImageLayout(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    client->SetFileXferInfo((TheFolders().temp + "/page.tif").c_str(), 0, &out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    client->SetFileXferInfo((TheFolders().temp + "/page.tif").c_str(), 10, &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -1034);
    EXPECT_TRUE(client->SetTransferMode(1)) << client->m_nErrorCode;
    int mode = -1;
    client->GetTransferMode(&mode);
    EXPECT_EQ(mode, 1);
    // Without a running scan the cancel answers the local step and sends its mark.
    client->CancelAllPendingTransfers(&out);
    EXPECT_EQ(out, 1);
    client->CloseSource(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    client->CloseSourceManager(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
}

TEST_F(RealWorkerTest, ClosingTheSourceManagerEndsTheWorkerEvenWhenTheCloseFails) {
    // DG_CONTROL / DAT_PARENT / MSG_CLOSEDSM answers failure.
    Start("fault = 1,4,770,1,1\n");
    signed char out = 9;
    client->OpenSourceManager(&out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    ASSERT_TRUE(WorkerRuns());
    client->CloseSourceManager(&out);
    EXPECT_EQ(out, 0);
    EXPECT_NE(client->m_nErrorCode, 0);
    EXPECT_NE(Journal().find("DAT=0x0004 MSG=0x0302 RC=1"), std::string::npos) << Journal();
    EXPECT_TRUE(WaitUntil([this] { return !WorkerRuns(); }, 5000)) << "the worker did not end";

    // The next operation starts a new worker (which reads the same scenario, so its close
    // fails as well and ends it too).
    client->OpenSourceManager(&out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_TRUE(WorkerRuns());
    client->CloseSourceManager(&out);
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(WaitUntil([this] { return !WorkerRuns(); }, 5000)) << "the second worker did not end";
}

TEST_F(RealWorkerTest, ARefusedScannerPermissionSendsNoEnable) {
    g_bEnableScannerAccessAuth = 1;
    // The permission window is answered "block once" (row 2).
    Start("pages = 1\n", "choose\t2\n");
    OpenTheSource();
    signed char out = 9;
    client->EnableSource(&out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2133);
    client->AcquireImage(&out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2133);
    // One window was shown, and the scanner saw no enable (DAT_USERINTERFACE / MSG_ENABLEDS).
    std::string record = ReadText(m_dialogs + ".record");
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
    EXPECT_EQ(Journal().find("DAT=0x0009 MSG=0x0502"), std::string::npos) << Journal();
    EXPECT_NE(Journal().find("DAT=0x0003"), std::string::npos) << "the source was opened";
    client->CloseSourceManager(&out);
}

TEST_F(RealWorkerTest, PasswordsAreNeverReadBackNorLogged) {
    Start("pages = 1\n");
    const std::string logFolder = TheFolders().work + "/log";
    signed char out = 9;
    client->SetFTPPassword("ftp-Secret-4711");
    EXPECT_STREQ(client->m_szFTPPassword, "ftp-Secret-4711") << "kept for transfers";
    EXPECT_EQ(Text(&CTwainClient::GetFTPPassword), "");
    client->SetPDFPassword("pdf-Secret-4711", &out);
    EXPECT_EQ(out, 1);

    // A TWAIN operation carries the state copy to the worker, a file load the parameter block
    // with the PDF password.
    OpenTheSource();
    client->CBrowserAddOnBase::LoadImage((TheFolders().temp + "/missing.pdf").c_str(), 4);
    client->CloseSourceManager(&out);
    ASSERT_TRUE(WaitUntil([this] { return !WorkerRuns(); }, 5000));

    // Both processes wrote their logs, and no password is in any of them.
    std::string all;
    for (const auto& file : fs::directory_iterator(logFolder)) all += ReadText(file.path().string());
    EXPECT_NE(ReadText(logFolder + "/brs.log"), "");
    EXPECT_NE(ReadText(logFolder + "/brss.log").find("task=LoadFile"), std::string::npos) << "the block went";
    EXPECT_EQ(all.find("Secret-4711"), std::string::npos);
}

}  // namespace
