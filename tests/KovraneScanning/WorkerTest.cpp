// The worker as a real process: the host executable started with "scan" and the module, our
// virtual TWAIN scanner behind it, and the fake peer in the place of the service side, over
// the real socket. Requests carry state copies made by an engine of the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Broker/Broker.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TaskRecord.h"
#include "KovraneScanning/SecurityPrompt.h"
#include "Pub/MemBuffer.h"
#include "ProcessCommunication/PipeFolder.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/common/FakePeer.h"
#include "tests/KovraneScanning/WorkerProcess.h"


namespace {

namespace fs = std::filesystem;
using kvtest::CFakePeer;
using kvtest::FakeTask;
using kvtest::SReceivedTask;
using kvtest::TheFolders;
using kvtest::ReadText;
using kvtest::WorkerProcess;

constexpr int kOpenSourceManager = 266;
constexpr int kSelectSourceByIndex = 272;
constexpr int kOpenSource = 274;
constexpr int kEnableSource = 268;
constexpr int kCapGet = 279;
constexpr uint16_t kXResolution = 0x1118;

// A field of a packed record by value: a reference to it may be misaligned.
template <class T>
T Field(T value)
{
    return value;
}

// The service side's part in each exchange, made by the test: the state copies of requests
// come from an engine of its own, which loads the worker's answers.
class WorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TheFolders();
        InitProgramInfo();
    }

    void SetUp() override
    {
        engine_ = std::make_unique<CTwainBase>();
        engine_->m_pBroker->Init(engine_.get(), nullptr, nullptr);
    }

    STask Request(int identifier, uint32_t length)
    {
        return FakeTask(identifier, ++sequence_, TASK_STATUS_REQUEST, length);
    }

    // Sends the request with a state copy of the engine and reads the next record.
    // The record's show-UI byte is the engine's setting unless showUI gives another.
    bool SendWithState(CFakePeer& peer, int identifier, int* sequence = nullptr, int showUI = -1)
    {
        void* copy = engine_->SaveTwainBaseforServer();
        if (copy == nullptr) return false;
        STask task = Request(identifier, static_cast<uint32_t>(GlobalSize(copy)));
        task.m_hClientEvent = 1;
        task.m_bShowUI = static_cast<uint8_t>(showUI >= 0 ? showUI : engine_->m_bIfShowUI);
        if (sequence != nullptr) *sequence = task.m_nSequenceId;
        bool sent = peer.SendRecord(task, copy);
        GlobalFree(copy);
        return sent;
    }

    // One TWAIN operation: request, answer (loaded into the engine), acknowledgement.
    SReceivedTask Exchange(CFakePeer& peer, int identifier)
    {
        SReceivedTask answer{MakeEmptyTask(), {}};
        int sequence = 0;
        EXPECT_TRUE(SendWithState(peer, identifier, &sequence));
        EXPECT_TRUE(peer.ReadRecord(&answer, 10000)) << "no answer to " << identifier;
        EXPECT_EQ(Field(answer.task.m_nSequenceId), sequence);
        if (answer.task.m_nStatus == TASK_STATUS_ANSWER) {
            EXPECT_TRUE(engine_->LoadTwainBaseforClient(answer.payload.data(), static_cast<unsigned>(answer.payload.size())));
            Acknowledge(peer, answer.task);
        }
        return answer;
    }

    static void Acknowledge(CFakePeer& peer, const STask& task)
    {
        STask ack = task;
        ack.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
        ack.m_nPayloadLength = 0;
        EXPECT_TRUE(peer.SendRecord(ack));
    }

    // Source manager, the first source, opened.
    void OpenTheSource(CFakePeer& peer)
    {
        ASSERT_EQ(Field(Exchange(peer, kOpenSourceManager).task.m_nStatus), TASK_STATUS_ANSWER);
        engine_->m_nSourceIndex = 0;
        ASSERT_EQ(Field(Exchange(peer, kSelectSourceByIndex).task.m_nStatus), TASK_STATUS_ANSWER);
        ASSERT_EQ(Field(Exchange(peer, kOpenSource).task.m_nStatus), TASK_STATUS_ANSWER);
        ASSERT_EQ(engine_->m_nErrorCode, 0);
        ASSERT_TRUE(engine_->m_bSourceOpen);
    }

    static std::string WorkerLog() { return ReadText(TheFolders().work + "/log/brss.log"); }

    std::unique_ptr<CTwainBase> engine_;
    int sequence_ = 100;
};

// The value field of a state copy's header, read with the layout alone once a packed copy (the
// form in which the worker sends it) has been unpacked.
int32_t CopyHeaderValue(const std::vector<uint8_t>& sent)
{
    std::vector<uint8_t> block = sent;
    if (IsPackedStateCopy(sent.data(), sent.size()) && !UnpackStateCopy(sent.data(), sent.size(), &block)) return -1;
    if (block.size() < 8) return -1;
    size_t at = 8;
    auto int32At = [&](size_t offset) {
        int32_t v = 0;
        std::memcpy(&v, block.data() + offset, 4);
        return v;
    };
    auto skipString = [&] { at += 4 + static_cast<size_t>(int32At(at)); };
    skipString();  // marker
    skipString();  // broker id
    at += 8;       // client window, TWAIN window
    skipString();  // module path
    at += 1;       // cancel requested
    return int32At(at);
}

bool DibIsPage(const std::vector<uint8_t>& dib, int page)
{
    if (dib.size() < 40) return false;
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
    uint32_t colours = 0;
    std::memcpy(&width, dib.data() + 4, 4);
    std::memcpy(&height, dib.data() + 8, 4);
    std::memcpy(&bits, dib.data() + 14, 2);
    std::memcpy(&colours, dib.data() + 32, 4);
    if (bits != 24 || width <= 0 || height <= 0) return false;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    const size_t rows = 40;
    if (dib.size() < rows + stride * static_cast<size_t>(height)) return false;
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = dib.data() + rows + stride * static_cast<size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            kvtwain::Rgb want = kvtwain::PatternColour(page, x, y);
            const uint8_t* p = row + 3 * x;
            wrong += p[2] != want.r || p[1] != want.g || p[0] != want.b;
        }
    }
    return wrong == 0;
}

TEST_F(WorkerTest, OpensTheManagerReadsCapabilitiesAndScansThreePages)
{
    WorkerProcess worker;
    ASSERT_TRUE(worker.Started());
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);

    SReceivedTask opened = Exchange(*peer, kOpenSourceManager);
    ASSERT_EQ(Field(opened.task.m_nStatus), TASK_STATUS_ANSWER);
    EXPECT_EQ(Field(opened.task.m_nEvent), BROKER_EVENT_NONE);
    EXPECT_EQ(CopyHeaderValue(opened.payload), Field(opened.task.m_nSequenceId));
    // Mostly the zeros of unused items, the copy crosses the socket packed.
    EXPECT_TRUE(IsPackedStateCopy(opened.payload.data(), opened.payload.size()));
    EXPECT_LT(opened.payload.size(), 64u * 1024);
    EXPECT_TRUE(engine_->m_bSourceManagerOpen);
    // The service side's event token comes back; the worker's own handle never leaves it.
    EXPECT_EQ(Field(opened.task.m_hClientEvent), 1u);
    EXPECT_EQ(Field(opened.task.m_pPayload), 0u);

    engine_->m_nSourceIndex = 0;
    ASSERT_EQ(Field(Exchange(*peer, kSelectSourceByIndex).task.m_nStatus), TASK_STATUS_ANSWER);
    ASSERT_EQ(Field(Exchange(*peer, kOpenSource).task.m_nStatus), TASK_STATUS_ANSWER);
    ASSERT_TRUE(engine_->m_bSourceOpen);

    // The scanner's resolutions: 75, 100, 150, 200, 300, the current one 100.
    engine_->CapSetName(kXResolution);
    ASSERT_EQ(Field(Exchange(*peer, kCapGet).task.m_nStatus), TASK_STATUS_ANSWER);
    EXPECT_EQ(engine_->m_nErrorCode, 0);
    ASSERT_EQ(engine_->m_EnumHeader.numItems, 5);
    EXPECT_EQ(engine_->m_dItemValues[0], 75);
    EXPECT_EQ(engine_->m_dItemValues[4], 300);
    EXPECT_EQ(engine_->m_EnumHeader.currentIndex, 1);

    engine_->m_bIfShowUI = 0;
    int scan = 0;
    ASSERT_TRUE(SendWithState(*peer, kEnableSource, &scan));
    std::vector<int> events;
    int page = 0;
    for (;;) {
        SReceivedTask record{MakeEmptyTask(), {}};
        ASSERT_TRUE(peer->ReadRecord(&record, 10000)) << "after events " << ::testing::PrintToString(events);
        ASSERT_EQ(Field(record.task.m_nIdentifier), kEnableSource);
        ASSERT_EQ(Field(record.task.m_nSequenceId), scan);
        ASSERT_EQ(Field(record.task.m_nStatus), TASK_STATUS_ANSWER);
        events.push_back(record.task.m_nEvent);
        if (record.task.m_nEvent == BROKER_EVENT_IMAGE) {
            EXPECT_TRUE(DibIsPage(record.payload, ++page)) << "page " << page;
            continue;
        }
        ASSERT_TRUE(engine_->LoadTwainBaseforClient(record.payload.data(), static_cast<unsigned>(record.payload.size())));
        Acknowledge(*peer, record.task);
        if (record.task.m_nEvent == BROKER_EVENT_POST_ALL_TRANSFERS) break;
    }
    EXPECT_EQ(events, (std::vector<int>{14, 12, 19, 13, 12, 19, 13, 12, 19, 13, 15}));

    // The worker is idle again: the next request is run.
    engine_->CapSetName(kXResolution);
    EXPECT_EQ(Field(Exchange(*peer, kCapGet).task.m_nStatus), TASK_STATUS_ANSWER);
    peer->Close();
    EXPECT_NE(worker.WaitForEnd(5000), -1);
}

// Reads the events of the scan until a final one, acknowledging each but the images.
std::vector<int> ScanEvents(CFakePeer& peer, CTwainBase& engine, int scan, int last)
{
    std::vector<int> events;
    for (;;) {
        SReceivedTask record{MakeEmptyTask(), {}};
        if (!peer.ReadRecord(&record, 10000)) break;
        EXPECT_EQ(Field(record.task.m_nSequenceId), scan);
        events.push_back(record.task.m_nEvent);
        if (record.task.m_nEvent == BROKER_EVENT_IMAGE) continue;
        EXPECT_TRUE(engine.LoadTwainBaseforClient(record.payload.data(), static_cast<unsigned>(record.payload.size())));
        STask ack = record.task;
        ack.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
        ack.m_nPayloadLength = 0;
        EXPECT_TRUE(peer.SendRecord(ack));
        if (record.task.m_nEvent == last) break;
    }
    return events;
}

// The window of the virtual scanner waits for a button that only its own process can press, so
// the scan runs without it while the record says that the page asked for it: the worker goes
// by the record, as the service side does.
TEST_F(WorkerTest, WithTheSourceWindowAskedForTheScanEndsWhenTheSourceCloses)
{
    const std::string scenario = TheFolders().temp + "/closing.scenario";
    std::ofstream(scenario) << "pages = 1\nclose_after_transfers = 1\nroute = callback\n";
    WorkerProcess worker({"KV_TWAIN_SCENARIO=" + scenario});
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    OpenTheSource(*peer);
    engine_->m_bIfShowUI = 0;
    engine_->m_bIfModalUI = 0;
    engine_->m_bIfDisableSourceAfterAcquire = 0;
    int scan = 0;
    ASSERT_TRUE(SendWithState(*peer, kEnableSource, &scan, 1));
    // Post-all-transfers does not end it: the worker goes on until the source has closed.
    EXPECT_EQ(ScanEvents(*peer, *engine_, scan, BROKER_EVENT_SOURCE_UI_CLOSE), (std::vector<int>{14, 12, 19, 13, 15, 18}));
    engine_->CapSetName(kXResolution);
    EXPECT_EQ(Field(Exchange(*peer, kCapGet).task.m_nStatus), TASK_STATUS_ANSWER);
}

TEST_F(WorkerTest, RequestsItCannotRunAreAnsweredWithTheirError)
{
    WorkerProcess worker;
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    void* copy = engine_->SaveTwainBaseforServer();
    ASSERT_NE(copy, nullptr);
    std::vector<uint8_t> good(static_cast<uint8_t*>(copy), static_cast<uint8_t*>(copy) + GlobalSize(copy));
    GlobalFree(copy);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> wrongMarker = good;
    wrongMarker[14] ^= 0x20;

    struct Case {
        const char* what;
        int identifier;
        std::vector<uint8_t> payload;
        int error;
    };
    const std::vector<Case> cases = {
        {"no TWAIN operation of the worker", 265, good, -1034},
        {"an identifier of nothing", 1, good, -1034},
        {"no state copy", kOpenSourceManager, {}, 2},
        {"a state copy cut short", kOpenSourceManager, cut, 2},
        {"a state copy with another marker", kCapGet, wrongMarker, 2},
    };
    for (const Case& c : cases) {
        STask task = Request(c.identifier, static_cast<uint32_t>(c.payload.size()));
        // Handle fields as a careless peer might fill them: they are tokens to the worker.
        task.m_hClientEvent = 0x1122334455667788ull;
        task.m_hWorkerEvent = 0xdeadbeefull;
        task.m_pPayload = 0xfeedfaceull;
        task.m_nInProcess = 7;
        ASSERT_TRUE(peer->SendRecord(task, c.payload.empty() ? nullptr : c.payload.data())) << c.what;
        SReceivedTask answer{MakeEmptyTask(), {}};
        ASSERT_TRUE(peer->ReadRecord(&answer, 10000)) << c.what;
        EXPECT_EQ(Field(answer.task.m_nSequenceId), Field(task.m_nSequenceId)) << c.what;
        EXPECT_EQ(Field(answer.task.m_nStatus), TASK_STATUS_ERROR) << c.what;
        EXPECT_EQ(Field(answer.task.m_nErrorCode), c.error) << c.what;
        EXPECT_EQ(Field(answer.task.m_nPayloadLength), 0u) << c.what;
        EXPECT_EQ(Field(answer.task.m_hClientEvent), 1u) << c.what;
        EXPECT_EQ(Field(answer.task.m_hWorkerEvent), 0u) << c.what;
    }

    // Records the worker never asked for are dropped, and it serves on: an acknowledgement of
    // a key it does not hold, an answer-status record, a second request of a key under way.
    ASSERT_TRUE(peer->SendRecord(FakeTask(kCapGet, 4242, TASK_STATUS_ACKNOWLEDGED)));
    ASSERT_TRUE(peer->SendRecord(FakeTask(kCapGet, 4243, TASK_STATUS_RESULT)));
    SReceivedTask opened = Exchange(*peer, kOpenSourceManager);
    EXPECT_EQ(Field(opened.task.m_nStatus), TASK_STATUS_ANSWER);

    // A length past the payload bound is a broken stream: the worker ends.
    ASSERT_TRUE(peer->SendHeaderCut(Request(kCapGet, 0xfffffff0u), sizeof(STask)));
    EXPECT_NE(worker.WaitForEnd(5000), -1);
    EXPECT_FALSE(fs::exists(worker.SocketPath()));
}

TEST_F(WorkerTest, ClosingTheSocketEndsTheWorkerWithinASecond)
{
    WorkerProcess worker;
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    ASSERT_EQ(Field(Exchange(*peer, kOpenSourceManager).task.m_nStatus), TASK_STATUS_ANSWER);
    // Nobody else may reach the worker once its client is in.
    EXPECT_FALSE(fs::exists(worker.SocketPath()));
    peer->Close();
    EXPECT_NE(worker.WaitForEnd(1000), -1);
}

TEST_F(WorkerTest, ForcedExitEndsItInsideAnAcknowledgementWait)
{
    WorkerProcess worker;
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    OpenTheSource(*peer);
    engine_->m_bIfShowUI = 0;
    int scan = 0;
    ASSERT_TRUE(SendWithState(*peer, kEnableSource, &scan));
    SReceivedTask first{MakeEmptyTask(), {}};
    ASSERT_TRUE(peer->ReadRecord(&first, 10000));
    ASSERT_EQ(Field(first.task.m_nEvent), BROKER_EVENT_PRE_ALL_TRANSFERS);
    // Not acknowledged: the worker waits for it, and is told to go meanwhile.
    ASSERT_TRUE(peer->SendRecord(FakeTask(0, 1, TASK_STATUS_FORCED_EXIT)));
    int status = worker.WaitForEnd(1000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(WorkerTest, HeartbeatsKeepItAliveUnansweredAndSilenceEndsIt)
{
    WorkerProcess worker({"KV_TEST_WORKER_SILENCE_MS=1500", "KV_TEST_CHANNEL_WAIT_MS=500"});
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    // Three seconds of heartbeats, twice the silence limit: nothing comes back, and the worker stays.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(peer->SendRecord(FakeTask(0, 900 + i, TASK_STATUS_HEARTBEAT)));
        SReceivedTask nothing{MakeEmptyTask(), {}};
        EXPECT_FALSE(peer->ReadRecord(&nothing, 300)) << "a heartbeat was answered";
    }
    EXPECT_EQ(worker.WaitForEnd(0), -1);
    // A request is still served, and its answer is the first record that came back.
    ASSERT_EQ(Field(Exchange(*peer, kOpenSourceManager).task.m_nStatus), TASK_STATUS_ANSWER);
    std::istringstream log(WorkerLog());
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(line.find("::Received task=") != std::string::npos && line.find("status=8") != std::string::npos)
            << "a heartbeat was filed: " << line;

    // Then silence: the worker files its own exit and ends.
    auto silent = std::chrono::steady_clock::now();
    ASSERT_NE(worker.WaitForEnd(8000), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(1400));
    EXPECT_NE(WorkerLog().find("receive client timeout"), std::string::npos);
}

TEST_F(WorkerTest, APermissionRequestShowsTheWindowAndSendsTheAnswerBack)
{
    // The scripted responder answers the windows: Always Allow (row 1), then a cancel.
    const std::string script = TheFolders().temp + "/answers.txt";
    std::ofstream(script) << "choose\t1\ncancel\n";
    WorkerProcess worker({"KV_TEST_DIALOGS=" + script});
    auto peer = worker.Connect();
    ASSERT_TRUE(peer);
    struct Case {
        const char* what;
        bool readable;
        int answer;
    };
    const Case cases[] = {{"always allow", true, 2}, {"cancelled", true, 0}, {"a payload that does not read", false, 0}};
    for (const Case& c : cases) {
        CMemBuffer request(0x80000);
        ASSERT_TRUE(WriteSecurityRequest(request, "https://scan.example", 1, 0));
        const size_t length = static_cast<size_t>(request.GetLength());
        unsigned char* data = request.Detach();
        std::vector<uint8_t> payload(data, data + length);
        GlobalFree(data);
        if (!c.readable) payload.resize(3);
        STask task = Request(507, static_cast<uint32_t>(payload.size()));
        ASSERT_TRUE(peer->SendRecord(task, payload.data())) << c.what;
        SReceivedTask answer{MakeEmptyTask(), {}};
        ASSERT_TRUE(peer->ReadRecord(&answer, 10000)) << c.what;
        EXPECT_EQ(Field(answer.task.m_nSequenceId), Field(task.m_nSequenceId)) << c.what;
        EXPECT_EQ(Field(answer.task.m_nIndex), c.answer) << c.what;
        EXPECT_EQ(Field(answer.task.m_nPayloadLength), 0u) << c.what;
    }
    // Two windows were shown, both for the site; the unreadable request showed none.
    std::string record = ReadText(script + ".record");
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
    EXPECT_NE(record.find("scan.example"), std::string::npos) << record;
}

TEST(WorkerStart, AWorkerThatCannotListenEndsAtOnce)
{
    TheFolders();
    // A channel name that is no single path component gives no listener.
    WorkerProcess worker({}, "../elsewhere");
    ASSERT_TRUE(worker.Started());
    int status = worker.WaitForEnd(5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
