// A real client and a real worker over the real socket: a scan whose pages reach the service's
// buffer, a worker killed in the middle of a scan or of a request, and many workers started and
// ended in a row.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "MultiImageTWAIN/CachedImage.h"
#include "PDFLib/PDFImageBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/ProcessUser.h"
#include "Pub/Util.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/BrevantaService/WorkerBothSidesSupport.h"

namespace {

using namespace kvtest;

constexpr uint16_t kXResolution = 0x1118;
const int kConnectionReset = CUtil::TransferSystemErrorCodeToBrevantaErrorCode(ECONNRESET);
const int kBrokenPipe = CUtil::TransferSystemErrorCodeToBrevantaErrorCode(EPIPE);
// Waits for what surely comes (a killed worker gone, its scan ended): generous, since a heavily
// loaded machine may take seconds to tear a killed process down.
constexpr int kSureToComeWait = 20000;

// Wrong pixels of the buffer's image against the virtual scanner's page (1-based); -1 when the
// image is no 24-bit DIB of the page's kind.
int WrongPixels(CTwainClient& client, short index, int page) {
    CCachedImageforRead borrowed(client.GetCachedImage(index), 0);
    void* dib = borrowed.GetDIB();
    if (dib == nullptr) return -1;
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(dib));
    const size_t size = GlobalSize(dib);
    int wrong = -1;
    tagBITMAPINFOHEADER header{};
    if (bytes != nullptr && size >= sizeof header) {
        std::memcpy(&header, bytes, sizeof header);
        const size_t stride = (static_cast<size_t>(header.biWidth) * 3 + 3) & ~size_t(3);
        if (header.biSize == 40 && header.biBitCount == 24 && header.biWidth > 0 && header.biHeight > 0 &&
            size >= 40 + stride * static_cast<size_t>(header.biHeight)) {
            wrong = 0;
            for (int y = 0; y < header.biHeight; ++y) {
                // Bottom-up rows, blue first.
                const uint8_t* row = bytes + 40 + stride * static_cast<size_t>(header.biHeight - 1 - y);
                for (int x = 0; x < header.biWidth; ++x) {
                    kvtwain::Rgb want = kvtwain::PatternColour(page, x, y);
                    const uint8_t* p = row + 3 * x;
                    wrong += p[2] != want.r || p[1] != want.g || p[0] != want.b;
                }
            }
        }
    }
    if (bytes != nullptr) GlobalUnlock(dib);
    return wrong;
}

class WorkerBothSides : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BothSidesFolders(); }
    void SetUp() override { client = std::make_unique<CRecordingClient>(); }
    void TearDown() override { client.reset(); }

    // Source manager, the first source, opened: each through the worker.
    void OpenTheSource() {
        ASSERT_TRUE(client->OpenSourceManager()) << client->m_nErrorCode;
        ASSERT_TRUE(client->SelectSourceByIndex(0)) << client->m_nErrorCode;
        ASSERT_TRUE(client->OpenSource()) << client->m_nErrorCode;
        ASSERT_TRUE(client->m_bSourceOpen);
    }

    // A forwarded request after a failure starts a worker of its own and is answered.
    void ExpectANewWorkerAnswers(pid_t old) {
        BothClock::time_point start = BothClock::now();
        EXPECT_TRUE(client->OpenSourceManager()) << client->m_nErrorCode;
        EXPECT_EQ(client->m_nErrorCode, 0);
        EXPECT_LT(MillisecondsSince(start), 5000);
        pid_t now = WorkerOf(*client);
        EXPECT_NE(now, 0);
        EXPECT_NE(now, old);
    }

    std::unique_ptr<CRecordingClient> client;
};

TEST_F(WorkerBothSides, ThreeScannedPagesReachTheServiceBuffer) {
    OpenTheSource();
    // The scanner's resolutions come to the service: 75, 100, 150, 200, 300, the current 100.
    ASSERT_TRUE(client->CapSetName(kXResolution));
    ASSERT_TRUE(client->CapGet()) << client->m_nErrorCode;
    ASSERT_EQ(client->m_EnumHeader.numItems, 5u);
    EXPECT_EQ(client->m_dItemValues[0], 75);
    EXPECT_EQ(client->m_dItemValues[4], 300);
    EXPECT_EQ(client->m_EnumHeader.currentIndex, 1u);

    EXPECT_TRUE(client->EnableSource()) << client->m_nErrorCode;
    EXPECT_EQ(client->m_nErrorCode, 0);
    // The last event comes on a thread of its own once the scan request has ended.
    ASSERT_TRUE(WaitUntil([this] { return client->postAll.load() > 0; }, 5000));
    EXPECT_EQ(client->Events(), (std::vector<int>{14, 12, 19, 13, 12, 19, 13, 12, 19, 13, 15}));
    ASSERT_EQ(client->GetHowManyImages(), 3);
    for (short i = 0; i < 3; ++i) EXPECT_EQ(WrongPixels(*client, i, i + 1), 0) << "page " << i + 1;

    // The worker is idle again and serves the next request.
    ASSERT_TRUE(client->CapSetName(kXResolution));
    EXPECT_TRUE(client->CapGet()) << client->m_nErrorCode;
}

// The worker killed at a point of the scan, named by the event the service is handling then and
// how often it has come. The scan fails within a second, the engine still hears that the
// transfers are over, and the next request starts a new worker.
struct SKillPoint {
    const char* what;
    int event;
    int count;
};

const SKillPoint kKillPoints[] = {
    {"at the scan's start", 14, 1},
    {"before the first page", 12, 1},
    {"as the first image arrives", 19, 1},
    {"after the second page", 13, 2},
};

TEST_F(WorkerBothSides, AWorkerKilledMidScanFailsTheScanAtOnce) {
    for (const SKillPoint& point : kKillPoints) {
        SCOPED_TRACE(point.what);
        client = std::make_unique<CRecordingClient>();
        OpenTheSource();
        const pid_t worker = WorkerOf(*client);
        ASSERT_NE(worker, 0);
        std::atomic<long long> killedAt{0};
        const BothClock::time_point origin = BothClock::now();
        client->hook = [&](int event, int count) {
            if (event != point.event || count != point.count || killedAt.load() != 0) return;
            kill(worker, SIGKILL);
            // Gone before the service goes on, so its next send (an acknowledgement) fails. A
            // loaded machine may take seconds to tear the process down; the service's reaction
            // is timed from when it is gone.
            WaitUntil([worker] { return ProcessEnded(worker); }, kSureToComeWait);
            killedAt = MillisecondsSince(origin);
        };
        EXPECT_FALSE(client->EnableSource());
        const long long ended = MillisecondsSince(origin);
        ASSERT_NE(killedAt.load(), 0);
        // Far sooner than the channel's 30 s time-out, with room for a loaded machine.
        EXPECT_LT(ended - killedAt.load(), 5000);
        EXPECT_NE(client->m_nErrorCode, 0);
        EXPECT_TRUE(WaitUntil([this] { return client->postAll.load() == 1; }, kSureToComeWait));
        EXPECT_LE(client->GetHowManyImages(), point.event == 13 ? 2 : 1);
        EXPECT_TRUE(WaitUntil([worker] { return ProcessEnded(worker); }, kSureToComeWait));
        // The event it was waiting on when it died left no name behind.
        EXPECT_EQ(EventsLeftBy("se", worker), std::vector<std::string>{});
        client->hook = nullptr;
        ExpectANewWorkerAnswers(worker);
    }
}

TEST_F(WorkerBothSides, AWorkerKilledDuringARequestFailsItAtOnce) {
    OpenTheSource();
    const pid_t worker = WorkerOf(*client);
    ASSERT_NE(worker, 0);
    // Stopped, the worker cannot answer: the request is surely under way when it dies.
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    ASSERT_TRUE(client->CapSetName(kXResolution));
    auto request = std::async(std::launch::async, [this] { return client->CapGet(); });
    ASSERT_TRUE(WaitUntil([this] { return client->m_aryTask.GetSize() > 0; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(request.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    BothClock::time_point killed = BothClock::now();
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_EQ(request.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready);
    EXPECT_FALSE(request.get());
    EXPECT_LT(MillisecondsSince(killed), 1000);
    // Reset while the answer is awaited, or a broken pipe while the request (a state copy larger
    // than the socket's buffer) was still being written to the stopped worker.
    EXPECT_TRUE(client->m_nErrorCode == kConnectionReset || client->m_nErrorCode == kBrokenPipe)
        << client->m_nErrorCode;
    // The new worker has nothing open: the source must be opened again.
    ExpectANewWorkerAnswers(worker);
    EXPECT_FALSE(client->m_bSourceOpen);
}

// Workers started and ended twenty times, half of them killed: no zombie is left, and once the
// clients are gone neither a worker nor a socket file.
TEST_F(WorkerBothSides, TwentyStartsAndEndsLeaveNoZombieAndNoSocketFile) {
    std::vector<pid_t> workers;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        client = std::make_unique<CRecordingClient>();
        ASSERT_TRUE(client->OpenSourceManager()) << client->m_nErrorCode;
        pid_t worker = WorkerOf(*client);
        ASSERT_NE(worker, 0);
        workers.push_back(worker);
        if (i % 2 == 1) {
            kill(worker, SIGKILL);
            ASSERT_TRUE(WaitUntil([worker] { return ProcessEnded(worker); }, kSureToComeWait));
            // The client notices when it next asks: that request fails or starts the next worker.
            if (!client->OpenSourceManager()) {
                EXPECT_NE(client->m_nErrorCode, 0);
                ASSERT_TRUE(client->OpenSourceManager()) << client->m_nErrorCode;
            }
            worker = WorkerOf(*client);
            ASSERT_NE(worker, 0);
            EXPECT_NE(worker, workers.back());
            workers.push_back(worker);
        }
        client.reset();
    }
    EXPECT_EQ(workers.size(), 30u);
    // Every worker ends and is reaped.
    EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); }, kSureToComeWait));
    for (const SProcessEntry& child : ChildProcesses())
        ADD_FAILURE() << "child " << child.pid << " state " << child.state << ": " << child.commandLine;
    EXPECT_EQ(SocketFilesLeft(), std::vector<std::string>{});
    for (pid_t worker : workers) EXPECT_EQ(EventsLeftBy("se", worker), std::vector<std::string>{});
    EXPECT_EQ(EventsLeftBy("ce", getpid()), std::vector<std::string>{});
}

}  // namespace

namespace {

// An enable that starts no scan ends its request at once instead of leaving the service waiting
// for transfer events that never come: an enable that the scanner refuses, with or without its
// window asked for, and a second enable of a source still enabled after a scan (no window, the
// source left enabled after acquiring).
struct SNoScanCase {
    const char* what;
    const char* scenario;  // "" for the default scanner
    bool showUI;
    bool scanFirst;
};

const SNoScanCase kNoScan[] = {
    {"the scanner refuses the enable", "fault = 1,9,1282,1,1\n", false, false},
    {"the scanner refuses the enable, its window asked for", "fault = 1,9,1282,1,1\n", true, false},
    {"the source is still enabled from the last scan", "", false, true},
};

TEST_F(WorkerBothSides, AnEnableThatStartsNoScanEndsAtOnce) {
    for (const SNoScanCase& c : kNoScan) {
        SCOPED_TRACE(c.what);
        const std::string scenario = BothSidesFolders().temp + "/noscan.scenario";
        std::ofstream(scenario) << c.scenario;
        setenv("KV_TWAIN_SCENARIO", scenario.c_str(), 1);
        client = std::make_unique<CRecordingClient>();
        OpenTheSource();
        unsetenv("KV_TWAIN_SCENARIO");
        if (c.scanFirst) {
            ASSERT_TRUE(client->EnableSource()) << client->m_nErrorCode;
            ASSERT_TRUE(WaitUntil([this] { return client->postAll.load() == 1; }, 5000));
            ASSERT_EQ(client->GetHowManyImages(), 3);
        }
        const int endsBefore = client->postAll.load();
        client->m_bIfShowUI = c.showUI ? 1 : 0;
        const pid_t worker = WorkerOf(*client);
        BothClock::time_point start = BothClock::now();
        auto enable = std::async(std::launch::async, [this] { return client->EnableSource(); });
        if (enable.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the enable did not end";
            kill(worker, SIGKILL);
        }
        EXPECT_FALSE(enable.get());
        EXPECT_LT(MillisecondsSince(start), 5000);
        EXPECT_NE(client->m_nErrorCode, 0);
        // The engine hears that the transfers are over, and no image came.
        EXPECT_TRUE(WaitUntil([&] { return client->postAll.load() > endsBefore; }, 2000));
        // Once: a second would come on the thread that raises the first, right after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(client->postAll.load(), endsBefore + 1);
        EXPECT_EQ(client->GetHowManyImages(), c.scanFirst ? 3 : 0);
        // A failed scan ends its worker and closes the source; the next request is served.
        client->m_bIfShowUI = 0;
        EXPECT_TRUE(client->OpenSourceManager()) << client->m_nErrorCode;
    }
}

}  // namespace

namespace {

// A worker whose service goes before any client connects ends at once, not when its wait for
// the client runs out (30 s), and takes its socket file with it. A go-between process starts
// the worker and ends, as a service that crashes would.
TEST_F(WorkerBothSides, AWorkerWhoseServiceIsGoneBeforeItConnectsEndsAtOnce) {
    const std::string channel = "kovranescan_orphan_" + std::to_string(getpid());
    std::vector<std::string> arguments = {KV_HOST_EXE, "scan", channel, "1", "1", "1", KV_MODULE_SO};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t between = fork();
    ASSERT_GE(between, 0);
    if (between == 0) {
        pid_t worker = -1;
        if (posix_spawn(&worker, KV_HOST_EXE, nullptr, nullptr, argv.data(), environ) != 0) worker = -1;
        ssize_t ignored = write(pipeEnds[1], &worker, sizeof worker);
        (void)ignored;
        for (;;) pause();
    }
    close(pipeEnds[1]);
    pid_t worker = -1;
    ASSERT_EQ(read(pipeEnds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    close(pipeEnds[0]);
    ASSERT_GT(worker, 0);
    // Once its socket file is there the worker has started; then the go-between goes.
    const auto listening = [&] {
        for (const std::string& socket : SocketFilesLeft())
            if (socket.find(channel) != std::string::npos) return true;
        return false;
    };
    const bool started = WaitUntil(listening, kSureToComeWait);
    kill(between, SIGKILL);
    ASSERT_EQ(waitpid(between, nullptr, 0), between);
    if (!started) kill(worker, SIGKILL);
    ASSERT_TRUE(started) << "the worker did not start listening";
    const BothClock::time_point orphaned = BothClock::now();
    const bool ended = WaitUntil([worker] { return ProcessEnded(worker); }, kSureToComeWait);
    if (!ended) kill(worker, SIGKILL);
    ASSERT_TRUE(ended) << "the orphaned worker did not end";
    // Far sooner than the wait for its client would have ended it.
    EXPECT_LT(MillisecondsSince(orphaned), 15000);
    EXPECT_FALSE(listening()) << "the socket file was left behind";
}

// A service that goes between starting its worker and the worker's first look at its parent
// (loading the module takes a while) leaves a worker whose parent is no longer the service its
// channel names. Such a worker ends at once and makes nothing in the work folder, which may be
// gone with its service, instead of waiting out the channel's whole wait for a client.
TEST_F(WorkerBothSides, AWorkerWhoseServiceWentBeforeItStartedEndsAndMakesNothing) {
    // The id of a process that has ended and been reaped stands for the service that went.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    char login[1024] = "";
    GetLoginUser(login);
    const std::string channel = "kovranescan_13.2_" + std::string(login) + "_" + std::to_string(gone) + "_1";
    const std::string work = BothSidesFolders().temp + "/work-of-a-gone-service";
    std::filesystem::create_directories(work);
    std::filesystem::permissions(work, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("KOVRANE_WORK_FOLDER=", 0) != 0 && text.rfind("KV_TEST_CHANNEL_WAIT_MS=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("KOVRANE_WORK_FOLDER=" + work);
    // Far past the wait below: a worker that waits for its client cannot pass.
    environment.push_back("KV_TEST_CHANNEL_WAIT_MS=120000");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {KV_HOST_EXE, "scan", channel, "1", "1", "1", KV_MODULE_SO};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t worker = -1;
    ASSERT_EQ(posix_spawn(&worker, KV_HOST_EXE, nullptr, nullptr, argv.data(), envp.data()), 0);

    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(worker, &status, WNOHANG) == worker; }, kSureToComeWait);
    if (!ended) {
        kill(worker, SIGKILL);
        waitpid(worker, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the worker of a gone service still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(work)) made.push_back(entry.path().filename());
    EXPECT_TRUE(made.empty()) << made.front();
    for (const std::string& socket : SocketFilesLeft()) EXPECT_EQ(socket.find(channel), std::string::npos) << socket;
}

}  // namespace

namespace {

// A client freed before its worker has connected ends that worker with it, rather than leaving
// it to wait for a client that is gone until its wait for one runs out. The workers here are
// given a wait of ten minutes, so that one left behind cannot end by itself within the test.
TEST_F(WorkerBothSides, AWorkerWhoseClientIsFreedBeforeItConnectsEndsWithIt) {
    setenv("KV_TEST_CHANNEL_WAIT_MS", "600000", 1);
    std::vector<pid_t> workers;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        client = std::make_unique<CRecordingClient>();
        // Starts the worker without waiting for it, as a page's first request does.
        client->SetClientSock(7);
        const pid_t worker = WorkerOf(*client);
        ASSERT_NE(worker, 0);
        workers.push_back(worker);
        client.reset();
        const bool ended = WaitUntil([worker] { return ProcessEnded(worker); }, kSureToComeWait);
        if (!ended) kill(worker, SIGKILL);
        EXPECT_TRUE(ended) << "the worker of a freed client is left waiting";
    }
    unsetenv("KV_TEST_CHANNEL_WAIT_MS");
    EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); }, kSureToComeWait));
    EXPECT_EQ(SocketFilesLeft(), std::vector<std::string>{});
    for (pid_t worker : workers) EXPECT_EQ(EventsLeftBy("se", worker), std::vector<std::string>{});
}

}  // namespace
