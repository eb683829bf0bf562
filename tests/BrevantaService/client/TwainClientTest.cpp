// The service side of the worker against the fake peer in the worker's place: the client starts
// a "worker" that does nothing (/bin/true), and the fake peer, listening on the client's socket
// path, answers as a worker would or as a hostile one might.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "ImageEditor/Dib.h"
#include "KovraneScanning/SecurityPrompt.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "Pub/MemoryBlocks.h"
#include "BrowserAddOn/BrowserAddOnBase.h"
#include "tests/common/FakePeer.h"
#include "tests/common/TestSupport.h"

namespace {

using namespace kvtest;
using Clock = std::chrono::steady_clock;

long long Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The client with its transfer events counted.
class CountingClient : public CTwainClient {
public:
    void OnPreTransfer() override { ++preTransfer; }
    void OnPostTransfer() override { ++postTransfer; }
    void OnPreAllTransfers() override { ++preAll; }
    void OnPostAllTransfers() override { ++postAll; }
    void OnTransferCancelled() override { ++cancelled; }
    void OnSourceUIClose() override { ++uiClose; }
    std::atomic<int> preTransfer{0}, postTransfer{0}, preAll{0}, postAll{0}, cancelled{0}, uiClose{0};
};

// The bytes of a state copy as a worker writes it for the task.
std::vector<uint8_t> WorkerState(int sequence) {
    CBrowserAddOnBase worker(nullptr, BrowserAddOnWorker);
    void* block = worker.SaveTwainBaseforClient(sequence);
    std::vector<uint8_t> bytes;
    if (block == nullptr) return bytes;
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    bytes.assign(data, data + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    return bytes;
}

std::vector<uint8_t> SmallDib(int width, int height) {
    void* block = DibCreate(width, height, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    std::vector<uint8_t> bytes(data, data + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    return bytes;
}

STask WithPayload(STask task, int status, int event, uint32_t length) {
    task.m_nStatus = status;
    task.m_nEvent = event;
    task.m_nPayloadLength = length;
    return task;
}

class TwainClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        m_temp = TempDir() + "/client" + std::to_string(++counter);
        unsetenv("TEMP");
        unsetenv("TMP");
        setenv("TMPDIR", m_temp.c_str(), 1);
        // A worker that ends at once: the fake peer answers in its place.
        SetExeFile("/bin/true");
        CPipeCommunication::SetWaitLimitForTests(2000);
        NewClient();
    }
    void TearDown() override {
        // Taking the worker away ends any call still under way before the client goes.
        peer.reset();
        m_calls.clear();
        client.reset();
        CPipeCommunication::SetWaitLimitForTests(0);
        CTwainClient::SetHeartbeatIntervalForTests(0);
    }
    void NewClient() {
        peer.reset();
        client = std::make_unique<CountingClient>();
        client->m_bIfShowUI = 0;
        peer = CFakePeer::Listen(client->GetSocketPath());
        ASSERT_TRUE(peer);
    }
    std::future<bool>& Start(std::function<bool()> call) {
        m_calls.push_back(std::async(std::launch::async, std::move(call)));
        return m_calls.back();
    }
    // The answer of a call under way; a call that does not end in time fails the test and is
    // ended by taking its worker away.
    bool Finish(std::future<bool>& call, int timeoutMs = 5000) {
        if (call.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end in time";
            peer->Close();
        }
        return call.get();
    }

    // The next record that is not a heartbeat.
    bool Next(SReceivedTask* got, int timeoutMs = 5000) {
        Clock::time_point start = Clock::now();
        while (Since(start) < timeoutMs) {
            if (!peer->ReadRecord(got, static_cast<int>(timeoutMs - Since(start)))) return false;
            if (got->task.m_nStatus != TASK_STATUS_HEARTBEAT) return true;
        }
        return false;
    }
    // Accepts the client's connection and reads its request.
    SReceivedTask Request(int identifier) {
        SReceivedTask got;
        EXPECT_TRUE(peer->Accept(5000));
        EXPECT_TRUE(Next(&got));
        EXPECT_EQ(got.task.m_nIdentifier, identifier);
        EXPECT_EQ(got.task.m_nStatus, TASK_STATUS_REQUEST);
        EXPECT_GT(got.task.m_nPayloadLength, 0u);
        return got;
    }
    // A worker's record for the request: a state copy as payload unless another is given.
    bool Reply(const STask& request, int status, int event, const std::vector<uint8_t>* payload = nullptr) {
        std::vector<uint8_t> bytes = payload ? *payload : WorkerState(request.m_nSequenceId);
        STask answer = WithPayload(request, status, event, static_cast<uint32_t>(bytes.size()));
        return peer->SendRecord(answer, bytes.data());
    }
    void ExpectAcknowledged(const STask& request) {
        SReceivedTask ack;
        ASSERT_TRUE(Next(&ack));
        EXPECT_EQ(ack.task.m_nSequenceId, request.m_nSequenceId);
        EXPECT_EQ(ack.task.m_nStatus, TASK_STATUS_ACKNOWLEDGED);
        EXPECT_EQ(ack.task.m_nPayloadLength, 0u);
    }
    // One page of a scan as the worker sends it: its transfer events acknowledged, the image
    // between them not (the next record follows at once).
    void SendPage(const STask& request, const std::vector<uint8_t>& dib) {
        ASSERT_TRUE(Reply(request, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_TRANSFER));
        ExpectAcknowledged(request);
        ASSERT_TRUE(Reply(request, TASK_STATUS_ANSWER, BROKER_EVENT_IMAGE, &dib));
        ASSERT_TRUE(Reply(request, TASK_STATUS_ANSWER, BROKER_EVENT_POST_TRANSFER));
        ExpectAcknowledged(request);
    }
    void ExpectExitRecord() {
        SReceivedTask exit;
        ASSERT_TRUE(Next(&exit));
        EXPECT_EQ(exit.task.m_nStatus, TASK_STATUS_EXIT);
    }
    void WaitFor(const std::atomic<int>& counter, int value) {
        Clock::time_point start = Clock::now();
        while (counter.load() < value && Since(start) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string m_temp;
    std::unique_ptr<CountingClient> client;
    std::unique_ptr<CFakePeer> peer;
    std::deque<std::future<bool>> m_calls;
};

TEST_F(TwainClientTest, AForwardedCallCarriesTheStateBothWays) {
    auto& call = Start([this] { return client->CapGet(); });
    SReceivedTask request = Request(Plugin::CapGet);
    // Handles go out as tokens only, the payload field empty.
    uint64_t event = request.task.m_hClientEvent, payload = request.task.m_pPayload;
    EXPECT_LE(event, 1u);
    EXPECT_EQ(payload, 0u);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, 0);
    EXPECT_EQ(client->m_aryTask.GetSize(), 0);
}

TEST_F(TwainClientTest, OpenSourceAgainstSilenceTimesOutThenEndsTheWorker) {
    client->SetOpenSourceTimeout(1500);
    Clock::time_point start = Clock::now();
    auto& call = Start([this] { return client->OpenSource(); });
    Request(Plugin::OpenSource);
    EXPECT_FALSE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, -2415);
    EXPECT_GE(Since(start), 1400);
    EXPECT_LT(Since(start), 4000);
    ExpectExitRecord();
}

TEST_F(TwainClientTest, EventsRestartTheOpenSourceClock) {
    client->SetOpenSourceTimeout(1000);
    Clock::time_point start = Clock::now();
    auto& call = Start([this] { return client->OpenSource(); });
    SReceivedTask request = Request(Plugin::OpenSource);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_TRANSFER));
        ExpectAcknowledged(request.task);
    }
    EXPECT_FALSE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, -2415);
    // Three events 700 ms apart, then the full second of silence.
    EXPECT_GE(Since(start), 3000);
    EXPECT_EQ(client->preTransfer.load(), 3);
}

TEST_F(TwainClientTest, AScanSendsImagesIntoTheBufferAndEndsOnItsFinalEvent) {
    auto& call = Start([this] { return client->EnableSource(); });
    SReceivedTask request = Request(Plugin::EnableSource);
    EXPECT_EQ(request.task.m_bShowUI, 0);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_ALL_TRANSFERS));
    ExpectAcknowledged(request.task);
    std::vector<uint8_t> dib = SmallDib(31, 17);
    for (int page = 0; page < 2; ++page) ASSERT_NO_FATAL_FAILURE(SendPage(request.task, dib));
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_POST_ALL_TRANSFERS));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(call));
    EXPECT_EQ(client->GetHowManyImages(), 2);
    EXPECT_EQ(client->preAll.load(), 1);
    EXPECT_EQ(client->preTransfer.load(), 2);
    EXPECT_EQ(client->postTransfer.load(), 2);
    // The last event is raised on a thread of its own after the final acknowledgement.
    WaitFor(client->postAll, 1);
    EXPECT_EQ(client->postAll.load(), 1);
}

// A DIB of the given kind with every byte after the header its own (palette, pixels and row
// padding), so that a byte lost, moved or made up shows.
std::vector<uint8_t> PatternDib(int width, int height, int bits, int colours, uint8_t seed) {
    std::vector<uint8_t> bytes;
    void* block = DibCreate(width, height, bits, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, static_cast<uint32_t>(colours));
    if (block == nullptr) return bytes;
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    bytes.assign(data, data + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    for (size_t at = DIB_HEADER_SIZE; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at * 7 + seed);
    return bytes;
}

// The client with the order of its image announcements and post-transfer events.
class OrderClient : public CountingClient {
public:
    void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int currentIndex,
                          int imageCount) override {
        CTwainClient::OnBitmapChanged2(indexes, count, kind, currentIndex, imageCount);
        std::lock_guard<std::mutex> hold(lock);
        heard.push_back("changed " + std::to_string(imageCount));
    }
    void OnPostTransfer() override {
        CountingClient::OnPostTransfer();
        std::lock_guard<std::mutex> hold(lock);
        heard.push_back("post " + std::to_string(GetHowManyImages()));
    }
    std::mutex lock;
    std::vector<std::string> heard;
};

// Each page the worker sends is in the buffer byte for byte (grey with its palette, the same
// size again, which the reader reads into the block it made ahead, colour, 1-bit; rows with
// padding), and announced before its post-transfer event.
TEST_F(TwainClientTest, AScansImagesAreStoredAsSentAndAnnouncedBeforeTheirPostTransfer) {
    peer.reset();
    client.reset();
    auto ordered = std::make_unique<OrderClient>();
    OrderClient* order = ordered.get();
    client = std::move(ordered);
    client->m_bIfShowUI = 0;
    peer = CFakePeer::Listen(client->GetSocketPath());
    ASSERT_TRUE(peer);
    const std::vector<std::vector<uint8_t>> pages = {
        PatternDib(257, 13, 8, 256, 1), PatternDib(257, 13, 8, 256, 2), PatternDib(31, 17, 24, 0, 3),
        PatternDib(77, 9, 1, 2, 4)};
    auto& call = Start([this] { return client->EnableSource(); });
    SReceivedTask request = Request(Plugin::EnableSource);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_ALL_TRANSFERS));
    ExpectAcknowledged(request.task);
    for (const std::vector<uint8_t>& page : pages) {
        ASSERT_FALSE(page.empty());
        ASSERT_NO_FATAL_FAILURE(SendPage(request.task, page));
    }
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_POST_ALL_TRANSFERS));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(call, 30000));
    ASSERT_EQ(client->GetHowManyImages(), static_cast<short>(pages.size()));
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        CCachedImage* image = client->GetCachedImage(static_cast<short>(i));
        ASSERT_NE(image, nullptr);
        void* dib = image->GetLatest();
        ASSERT_NE(dib, nullptr);
        auto* bytes = static_cast<const uint8_t*>(GlobalLock(dib));
        const std::vector<uint8_t> stored(bytes, bytes + GlobalSize(dib));
        GlobalUnlock(dib);
        image->Return(dib, 0);
        EXPECT_TRUE(stored == pages[i]) << stored.size() << " bytes stored of " << pages[i].size();
    }
    std::lock_guard<std::mutex> hold(order->lock);
    EXPECT_EQ(order->heard, (std::vector<std::string>{"changed 1", "post 1", "changed 2", "post 2", "changed 3",
                                                     "post 3", "changed 4", "post 4"}));
}

// Scans one after another on one worker, each ending on another final event and the next
// starting at once: each raises its last event once, on its own thread, and leaves nothing
// that holds up the next scan or the client's end.
TEST_F(TwainClientTest, ScansInARowEachRaiseTheirLastEventOnce) {
    const int kFinalEvents[] = {BROKER_EVENT_POST_ALL_TRANSFERS, BROKER_EVENT_TRANSFER_ERROR,
                                BROKER_EVENT_TRANSFER_CANCELLED};
    constexpr int kRounds = 8;
    int scans = 0;
    for (int round = 0; round < kRounds * 3; ++round) {
        const int final = kFinalEvents[round % 3];
        SCOPED_TRACE("final event " + std::to_string(final));
        auto& call = Start([this] { return client->EnableSource(); });
        SReceivedTask request;
        if (scans == 0) {
            request = Request(Plugin::EnableSource);
        } else {
            ASSERT_TRUE(Next(&request));
            EXPECT_EQ(request.task.m_nIdentifier, Plugin::EnableSource);
        }
        ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_ALL_TRANSFERS));
        ExpectAcknowledged(request.task);
        ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, final));
        ExpectAcknowledged(request.task);
        EXPECT_TRUE(Finish(call));
        ++scans;
    }
    WaitFor(client->postAll, scans);
    EXPECT_EQ(client->postAll.load(), scans);
    EXPECT_EQ(client->preAll.load(), scans);
    EXPECT_EQ(client->cancelled.load(), kRounds);
}

TEST_F(TwainClientTest, AScanWithTheSourceWindowShownEndsWhenTheWindowCloses) {
    client->m_bIfShowUI = 1;
    client->m_bIfDisableSourceAfterAcquire = 0;
    auto& call = Start([this] { return client->EnableSource(); });
    SReceivedTask request = Request(Plugin::EnableSource);
    EXPECT_EQ(request.task.m_bShowUI, 1);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_POST_ALL_TRANSFERS));
    ExpectAcknowledged(request.task);
    // Not the end: the window stays open for more scans.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_SOURCE_UI_CLOSE));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(call));
    WaitFor(client->postAll, 2);
    EXPECT_EQ(client->postAll.load(), 2);
    EXPECT_EQ(client->uiClose.load(), 1);
}

TEST_F(TwainClientTest, RequestsDuringAScanAreRefusedOrMarkTheScan) {
    auto& scan = Start([this] { return client->EnableSource(); });
    SReceivedTask request = Request(Plugin::EnableSource);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client->CapGet());
    EXPECT_EQ(client->m_nErrorCode, -2007);
    EXPECT_LT(Since(start), 500);
    // A close request sends nothing and marks the scan, which ends at its next record.
    EXPECT_TRUE(client->CloseSource());
    SReceivedTask nothing;
    EXPECT_FALSE(Next(&nothing, 300));
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_ALL_TRANSFERS));
    EXPECT_FALSE(Finish(scan));
    EXPECT_EQ(client->m_nErrorCode, -1032);
    EXPECT_EQ(client->postAll.load(), 1);
    ExpectExitRecord();
}

// Records that no sound worker sends: each fails the request with a code within a moment, and
// the client stays clean (no leak, no write through what the record names).
struct SHostileCase {
    const char* name;
    int identifier;
    void (*send)(CFakePeer& peer, const STask& request);
    int expected;  // 0: any code but 0
};

const SHostileCase kHostile[] = {
    {"length over the bound", Plugin::CapGet,
     [](CFakePeer& peer, const STask& request) {
         peer.SendHeaderCut(WithPayload(request, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, 0xFFFFFFF0u), sizeof(STask));
     },
     -(3000 + EMSGSIZE)},
    {"DIB claiming more rows than it holds", Plugin::EnableSource,
     [](CFakePeer& peer, const STask& request) {
         std::vector<uint8_t> dib = SmallDib(8, 8);
         reinterpret_cast<tagBITMAPINFOHEADER*>(dib.data())->biHeight = 100000;
         peer.SendRecord(WithPayload(request, TASK_STATUS_ANSWER, BROKER_EVENT_IMAGE, uint32_t(dib.size())),
                         dib.data());
     },
     -1090},
    {"DIB with more palette entries than its depth has", Plugin::EnableSource,
     [](CFakePeer& peer, const STask& request) {
         std::vector<uint8_t> dib(40 + 4 * 300 + 64, 0);
         auto* header = reinterpret_cast<tagBITMAPINFOHEADER*>(dib.data());
         header->biSize = 40;
         header->biWidth = 8;
         header->biHeight = 8;
         header->biPlanes = 1;
         header->biBitCount = 1;
         header->biClrUsed = 300;
         peer.SendRecord(WithPayload(request, TASK_STATUS_ANSWER, BROKER_EVENT_IMAGE, uint32_t(dib.size())),
                         dib.data());
     },
     -1090},
    {"failure without a code", Plugin::CapGet,
     [](CFakePeer& peer, const STask& request) {
         peer.SendRecord(WithPayload(request, TASK_STATUS_ERROR, BROKER_EVENT_NONE, 0));
     },
     0},
    {"state copy that does not read", Plugin::CapGet,
     [](CFakePeer& peer, const STask& request) {
         std::vector<uint8_t> junk = PatternBytes(300);
         peer.SendRecord(WithPayload(request, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, 300), junk.data());
     },
     0},
    {"connection closed in mid-payload", Plugin::CapGet,
     [](CFakePeer& peer, const STask& request) {
         peer.SendAndCloseMidPayload(WithPayload(request, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, 5000), 100);
     },
     -(3000 + ECONNRESET)},
};

TEST_F(TwainClientTest, HostileRecordsFailTheRequest) {
    for (const SHostileCase& c : kHostile) {
        SCOPED_TRACE(c.name);
        NewClient();
        auto& call = Start([this, &c] {
            return c.identifier == Plugin::EnableSource ? client->EnableSource() : client->CapGet();
        });
        SReceivedTask request = Request(c.identifier);
        Clock::time_point start = Clock::now();
        c.send(*peer, request.task);
        EXPECT_FALSE(Finish(call));
        EXPECT_LT(Since(start), 1500);
        if (c.expected != 0)
            EXPECT_EQ(client->m_nErrorCode, c.expected);
        else
            EXPECT_NE(client->m_nErrorCode, 0);
        EXPECT_EQ(client->GetHowManyImages(), 0);
    }
}

TEST_F(TwainClientTest, RecordsOfUnknownTasksAndJunkHandlesChangeNothing) {
    auto& call = Start([this] { return client->CapGet(); });
    SReceivedTask request = Request(Plugin::CapGet);
    // A record of a task the client never sent, with a payload: dropped.
    STask stranger = request.task;
    stranger.m_nSequenceId += 1000;
    ASSERT_TRUE(Reply(stranger, TASK_STATUS_ANSWER, BROKER_EVENT_NONE));
    // The real answer with its handle fields full of junk: the client sets its own event.
    STask junk = request.task;
    junk.m_hClientEvent = 0x4141414141414141ull;
    junk.m_hWorkerEvent = 0x4242424242424242ull;
    junk.m_pPayload = 0x4343434343434343ull;
    ASSERT_TRUE(Reply(junk, TASK_STATUS_ANSWER, BROKER_EVENT_NONE));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, 0);
}

TEST_F(TwainClientTest, ALostWorkerFailsAtOnceAndTheNextRequestStartsANewOne) {
    auto& call = Start([this] { return client->CapGet(); });
    Request(Plugin::CapGet);
    Clock::time_point start = Clock::now();
    peer->Close();
    EXPECT_FALSE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, -(3000 + ECONNRESET));
    EXPECT_LT(Since(start), 1000);

    peer = CFakePeer::Listen(client->GetSocketPath());
    ASSERT_TRUE(peer);
    auto& again = Start([this] { return client->CapGet(); });
    SReceivedTask request = Request(Plugin::CapGet);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(again));

    // Once the client is gone no socket file stays behind.
    std::string path = client->GetSocketPath();
    client.reset();
    peer.reset();
    struct stat info {};
    EXPECT_NE(lstat(path.c_str(), &info), 0);
}

TEST_F(TwainClientTest, NoWorkerWithinTheStartWaitIsAnError) {
    // Nobody listens where the worker should.
    peer.reset();
    unlink(client->GetSocketPath().c_str());
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client->CapGet());
    EXPECT_EQ(client->m_nErrorCode, -2415);
    EXPECT_LT(Since(start), 12000);
}

TEST_F(TwainClientTest, TheSocketIdStartsTheWorkerOnceAndHeartbeatsFollowSilence) {
    CPipeCommunication::SetWaitLimitForTests(300);
    client->SetClientSock(7);
    client->SetClientSock(8);
    EXPECT_EQ(client->GetClientSock(), 7);
    ASSERT_TRUE(peer->Accept(5000));
    // The first read that finds nothing is followed by a heartbeat, which files nothing.
    SReceivedTask beat;
    ASSERT_TRUE(peer->ReadRecord(&beat, 3000));
    EXPECT_EQ(beat.task.m_nStatus, TASK_STATUS_HEARTBEAT);
    EXPECT_EQ(beat.task.m_nPayloadLength, 0u);
    EXPECT_EQ(client->m_aryTask.GetSize(), 0);
}

TEST_F(TwainClientTest, ImageRequestsOfASaveAreAnsweredFromTheBuffer) {
    void* dib = DibCreate(5, 3, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    ASSERT_TRUE(client->AddImage(dib, TaskFromDefault));
    std::string target = m_temp + "/a.bmp";
    auto& call = Start([this, &target] { return client->SaveAsBMPFile(target.c_str(), 0); });
    SReceivedTask request;
    ASSERT_TRUE(peer->Accept(5000));
    ASSERT_TRUE(Next(&request));
    ASSERT_EQ(request.task.m_nIdentifier, Plugin::SaveAsBMP);
    STask ask = WithPayload(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, 0);
    ask.m_nIndex = 0;
    ASSERT_TRUE(peer->SendRecord(ask));
    SReceivedTask answer;
    ASSERT_TRUE(Next(&answer));
    EXPECT_EQ(answer.task.m_nStatus, TASK_STATUS_ACKNOWLEDGED);
    ASSERT_GE(answer.payload.size(), 40u);
    auto* header = reinterpret_cast<tagBITMAPINFOHEADER*>(answer.payload.data());
    EXPECT_EQ(static_cast<int64_t>(answer.payload.size()), DibSize(*header));
    EXPECT_EQ(header->biWidth, 5);
    // The worker then fails the save: the request answers false with the worker's code.
    STask failed = WithPayload(request.task, TASK_STATUS_ERROR, BROKER_EVENT_NONE, 0);
    failed.m_nErrorCode = -1036;
    ASSERT_TRUE(peer->SendRecord(failed));
    EXPECT_FALSE(Finish(call));
    EXPECT_EQ(client->m_nErrorCode, -1036);
}

}  // namespace

namespace {

// The permission prompt goes to the worker with the site, the device and the language; only
// the window's five answers come back as they are.
TEST_F(TwainClientTest, ThePermissionPromptIsAskedOfTheWorker) {
    struct SCase {
        int answer;
        int expected;
    };
    for (SCase c : {SCase{2, 2}, SCase{3, 3}, SCase{0, 0}, SCase{7, 0}, SCase{-5, 0}}) {
        SCOPED_TRACE(c.answer);
        NewClient();
        std::atomic<int> result{-1};
        auto& call = Start([this, &result] {
            result = CTwainClient::AuthenticateRequest_Callback(client.get(), "https://a.example",
                                                                SECURITY_AUTH_CAMERA, EnumSecurityLang(2));
            return true;
        });
        SReceivedTask request = Request(Plugin::Authenticate);
        SSecurityRequest asked;
        ASSERT_TRUE(ReadSecurityRequest(request.payload.data(), uint32_t(request.payload.size()), asked));
        EXPECT_EQ(asked.site, "https://a.example");
        EXPECT_EQ(asked.type, SECURITY_AUTH_CAMERA);
        EXPECT_EQ(asked.language, 2);
        STask answer = WithPayload(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, 0);
        answer.m_nIndex = c.answer;
        ASSERT_TRUE(peer->SendRecord(answer));
        EXPECT_TRUE(Finish(call));
        EXPECT_EQ(result.load(), c.expected);
    }
}

}  // namespace

namespace {

// The operation-error event, as whoever listens to it sees it.
struct SOperationErrors {
    void Raised(int code, std::string text) {
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(code, std::move(text));
    }
    std::vector<std::pair<int, std::string>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(seen, {});
    }
    std::mutex lock;
    std::vector<std::pair<int, std::string>> seen;
};

// A forwarded operation that ends with an engine error raises the operation-error event with
// the code and its message, however it failed; one that succeeds raises nothing.
TEST_F(TwainClientTest, FailedForwardedOperationsRaiseTheOperationError) {
    SOperationErrors errors;
    client->m_eventOperationError +=
        events::delegate2<SOperationErrors, SOperationErrors, int, std::string>(&errors, &SOperationErrors::Raised);
    auto message = [](int code) {
        CTwainClient probe;
        probe.m_nErrorCode = code;
        return probe.GetErrorStringAsUtf8();
    };

    auto& fine = Start([this] { return client->CapGet(); });
    SReceivedTask request = Request(Plugin::CapGet);
    ASSERT_TRUE(Reply(request.task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE));
    ExpectAcknowledged(request.task);
    EXPECT_TRUE(Finish(fine));
    EXPECT_TRUE(errors.Take().empty());

    // The worker reports an error.
    auto& reported = Start([this] { return client->CapGet(); });
    SReceivedTask second;
    ASSERT_TRUE(Next(&second));
    STask failed = WithPayload(second.task, TASK_STATUS_ERROR, BROKER_EVENT_NONE, 0);
    failed.m_nErrorCode = -1036;
    ASSERT_TRUE(peer->SendRecord(failed));
    EXPECT_FALSE(Finish(reported));
    using Raised = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(errors.Take(), (Raised{{-1036, message(-1036)}}));

    // Refused while a scan runs; a close during the scan is no failure.
    NewClient();
    client->m_eventOperationError +=
        events::delegate2<SOperationErrors, SOperationErrors, int, std::string>(&errors, &SOperationErrors::Raised);
    auto& scan = Start([this] { return client->EnableSource(); });
    SReceivedTask scanning = Request(Plugin::EnableSource);
    EXPECT_FALSE(client->CapGet());
    EXPECT_EQ(errors.Take(), (Raised{{-2007, message(-2007)}}));
    EXPECT_TRUE(client->CloseSource());
    EXPECT_TRUE(errors.Take().empty());
    ASSERT_TRUE(Reply(scanning.task, TASK_STATUS_ANSWER, BROKER_EVENT_PRE_ALL_TRANSFERS));
    EXPECT_FALSE(Finish(scan));
    EXPECT_EQ(errors.Take(), (Raised{{-1032, message(-1032)}}));

    // The connection breaks.
    NewClient();
    client->m_eventOperationError +=
        events::delegate2<SOperationErrors, SOperationErrors, int, std::string>(&errors, &SOperationErrors::Raised);
    auto& lost = Start([this] { return client->CapGet(); });
    Request(Plugin::CapGet);
    peer->Close();
    EXPECT_FALSE(Finish(lost));
    EXPECT_EQ(errors.Take(), (Raised{{-(3000 + ECONNRESET), message(-(3000 + ECONNRESET))}}));
    client->m_eventOperationError.Clear();
}

}  // namespace
