// Task records on the channel: the bytes on the wire, payloads small and large, and records
// that a peer breaks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChannelSupport.h"
#include "platform/memory/MemoryRegistry.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "tests/common/FakePeer.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The worker's end against a fake service side on a thread.
class WorkerAgainstPeer : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        // The configuration is read once per process; its blocks stay.
        m_limit = GetTaskPayloadLimit();
        server.emplace("f");
        ASSERT_TRUE(server->HasDescriptor());
        std::thread acceptor([&] { accepted.reset(server->Accept()); });
        peer = CFakePeer::Connect(server->GetPath(), 1000);
        acceptor.join();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(accepted);
    }
    // Drops the connection and makes a fresh one.
    void Reconnect()
    {
        peer.reset();
        accepted.reset();
        std::thread acceptor([&] { accepted.reset(server->Accept()); });
        peer = CFakePeer::Connect(server->GetPath(), 1000);
        acceptor.join();
        ASSERT_TRUE(peer && accepted);
    }
    // Blocks alive without a connection: what must be left once a connection has gone.
    size_t BlocksWithoutConnection()
    {
        peer.reset();
        accepted.reset();
        return kvmem::LiveBlockCount();
    }
    EnumTaskReceive Receive(STask* task, uint64_t limit = 0)
    {
        return ReceiveTaskMessage(accepted.get(), task, limit != 0 ? limit : m_limit);
    }

    uint64_t m_limit = 0;

    std::optional<CPipeCommunicationServer> server;
    std::unique_ptr<CPipeCommunicationServer> accepted;
    std::unique_ptr<CFakePeer> peer;
};

TEST_F(WorkerAgainstPeer, FramedRecordMatchesPythonStructPack)
{
    STask task = FakeTask(297, 12, TASK_STATUS_RESULT, 5);
    task.m_hClientEvent = 0x7fff00001234ull;  // a handle of this side: a token on the wire
    task.m_pPayload = 0x7fff00005678ull;      // an address of this side: never on the wire
    task.m_nEvent = BROKER_EVENT_OPERATE_STATUS;
    task.m_nErrorCode = -1022;
    task.m_nIndex = 3;
    task.m_bShowUI = 1;
    task.m_nInProcess = 1;
    task.m_nFrom = TASK_FROM_WEBCAM;
    const char payload[] = "hello";
    ASSERT_TRUE(SendTaskMessage(accepted.get(), task, payload));
    std::vector<uint8_t> wire;
    ASSERT_TRUE(peer->ReadRaw(&wire, sizeof(STask) + 5, 2000));
    auto python = Shell(
        "python3 -c \"import struct; print((struct.pack('<iiiQQIQiiiBhi', 297, 12, 3, 1, 0, 5, 0, 23, -1022, 3, 1, "
        "1, 1) + b'hello').hex())\"");
    ASSERT_EQ(python.status, 0) << python.out;
    EXPECT_EQ(Hex(wire.data(), wire.size()) + "\n", python.out);
}

TEST_F(WorkerAgainstPeer, RecordInSevenPiecesArrivesWhole)
{
    std::thread sender([&] {
        auto payload = PatternBytes(3000);
        peer->SendInPieces(FakeTask(304, 8, 0, 3000), payload.data(), 7, 15);
    });
    STask task;
    ASSERT_EQ(Receive(&task), TASK_RECEIVED);
    sender.join();
    EXPECT_EQ(+task.m_nIdentifier, 304);
    EXPECT_EQ(+task.m_nSequenceId, 8);
    ASSERT_EQ(+task.m_nPayloadLength, 3000u);
    ASSERT_NE(+task.m_pPayload, 0u);
    EXPECT_EQ(GlobalSize(TaskHandlePointer(task.m_pPayload)), 3000u);
    EXPECT_TRUE(IsPattern(static_cast<uint8_t*>(TaskHandlePointer(task.m_pPayload)), 3000));
    GlobalFree(TaskHandlePointer(task.m_pPayload));
}

TEST_F(WorkerAgainstPeer, WireFieldsNeverLandAsTheyStand)
{
    STask task = FakeTask(304, 2, 0, 0);
    task.m_hClientEvent = 0x4141414141414141ull;
    task.m_hWorkerEvent = 0x4242424242424242ull;
    task.m_pPayload = 0x4343434343434343ull;
    ASSERT_TRUE(peer->SendRecord(task));
    STask got;
    ASSERT_EQ(Receive(&got), TASK_RECEIVED);
    EXPECT_EQ(+got.m_hClientEvent, 1u);
    EXPECT_EQ(+got.m_hWorkerEvent, 1u);
    EXPECT_EQ(+got.m_pPayload, 0u) << "length 0 keeps 0";
}

TEST_F(WorkerAgainstPeer, BrokenRecords)
{
    CPipeCommunication::SetWaitLimitForTests(200);
    struct Case {
        const char* name;
        void (*send)(CFakePeer&);
    };
    const Case cases[] = {
        {"a header cut after 30 bytes, then silence", [](CFakePeer& p) { p.SendHeaderCut(FakeTask(304, 1, 1), 30); }},
        {"a header cut after 1 byte, then close",
         [](CFakePeer& p) {
             p.SendHeaderCut(FakeTask(304, 1, 1), 1);
             p.Close();
         }},
        {"a close in mid-payload", [](CFakePeer& p) { p.SendAndCloseMidPayload(FakeTask(304, 1, 1, 10000), 4000); }},
        {"a payload that never comes", [](CFakePeer& p) { p.SendHeaderCut(FakeTask(304, 1, 1, 10000), sizeof(STask)); }},
        {"a payload that stops coming",
         [](CFakePeer& p) {
             auto part = PatternBytes(100);
             p.SendHeaderCut(FakeTask(304, 1, 1, 10000), sizeof(STask));
             p.SendRaw(part.data(), part.size());
         }},
    };
    for (const auto& c : cases) {
        size_t blocks = BlocksWithoutConnection();
        Reconnect();
        c.send(*peer);
        STask task;
        auto start = Clock::now();
        EXPECT_EQ(Receive(&task), TASK_RECEIVE_BROKEN) << c.name;
        EXPECT_LT(MillisecondsSince(start), 3000) << c.name;
        EXPECT_EQ(accepted->GetErrorType(), IPC_ERROR_BROKEN) << c.name;
        EXPECT_FALSE(accepted->HasDescriptor()) << c.name;
        EXPECT_EQ(+task.m_nSequenceId, -1) << c.name;
        EXPECT_EQ(BlocksWithoutConnection(), blocks) << c.name << ": no block left behind";
    }
}

TEST_F(WorkerAgainstPeer, LengthPastTheBoundClosesBeforeAllocating)
{
    struct Case {
        uint32_t length;
        uint64_t limit;
    };
    const Case cases[] = {{1024 * 1024 + 1, 1024 * 1024}, {0xffffffffu, GetTaskPayloadLimit()}};
    for (const auto& c : cases) {
        size_t blocks = BlocksWithoutConnection();
        Reconnect();
        ASSERT_TRUE(peer->SendHeaderCut(FakeTask(304, 1, 1, c.length), sizeof(STask)));
        STask task;
        EXPECT_EQ(Receive(&task, c.limit), TASK_RECEIVE_BROKEN) << c.length;
        EXPECT_FALSE(accepted->HasDescriptor());
        EXPECT_EQ(accepted->GetErrorType(), IPC_ERROR_BROKEN);
        EXPECT_EQ(BlocksWithoutConnection(), blocks) << c.length << ": nothing allocated";
    }
    EXPECT_EQ(GetTaskPayloadLimit(), 2048ull * 1024 * 1024);
}

TEST_F(WorkerAgainstPeer, NothingYetIsNotBroken)
{
    CPipeCommunication::SetWaitLimitForTests(100);
    STask task;
    EXPECT_EQ(Receive(&task), TASK_RECEIVE_NOTHING);
    EXPECT_TRUE(accepted->HasDescriptor());
    ASSERT_TRUE(peer->SendRecord(FakeTask(0, 1, TASK_STATUS_HEARTBEAT)));
    ASSERT_EQ(Receive(&task), TASK_RECEIVED);
    EXPECT_EQ(+task.m_nStatus, TASK_STATUS_HEARTBEAT);
}

// The service side against a fake worker that echoes each request with its payload.
TEST_F(ClientAgainstPeer, LargePayloadRoundTrip)
{
    CFakePeer::SRules rules;
    rules.echoRequests = true;
    peer->Serve(rules);

    const uint32_t size = 26 * 1024 * 1024;
    auto payload = PatternBytes(size, 3);
    ASSERT_TRUE(SendTaskMessage(&*client, FakeTask(506, 77, TASK_STATUS_REQUEST, size), payload.data()));
    STask answer;
    ASSERT_EQ(ReceiveTaskMessage(&*client, &answer, GetTaskPayloadLimit()), TASK_RECEIVED);
    EXPECT_EQ(+answer.m_nSequenceId, 77);
    EXPECT_EQ(+answer.m_nStatus, TASK_STATUS_ANSWER);
    ASSERT_EQ(+answer.m_nPayloadLength, size);
    EXPECT_TRUE(IsPattern(static_cast<uint8_t*>(TaskHandlePointer(answer.m_pPayload)), size, 3));
    GlobalFree(TaskHandlePointer(answer.m_pPayload));
    client->Close();
    peer->StopServing();
    ASSERT_EQ(peer->Received().size(), 1u);
    EXPECT_TRUE(IsPattern(peer->Received()[0].payload.data(), size, 3));
}

// Several senders, each holding the side's send lock for a whole message, never interleave.
TEST_F(ClientAgainstPeer, ConcurrentSendersUnderTheSendLock)
{
    CFakePeer::SRules rules;
    rules.neverAnswer = true;
    peer->Serve(rules);
    std::mutex sendLock;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                uint32_t length = static_cast<uint32_t>(1000 + 37 * i + 5000 * t);
                auto payload = PatternBytes(length, static_cast<unsigned>(t));
                std::lock_guard<std::mutex> lock(sendLock);
                EXPECT_TRUE(SendTaskMessage(&*client, FakeTask(304, t * 100 + i, 0, length), payload.data()));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(peer->WaitForReceived(100, 5000));
    client->Close();
    peer->StopServing();
    for (const auto& got : peer->Received()) {
        unsigned sender = static_cast<unsigned>(got.task.m_nSequenceId / 100);
        EXPECT_TRUE(IsPattern(got.payload.data(), got.payload.size(), sender)) << got.task.m_nSequenceId;
    }
}

// A record's event leaves no name behind, and a name already taken (as by a killed process of
// the same id) gives way to the next one.
TEST(TaskEvents, ANameTakenGivesWayAndNoNameStaysBehind)
{
    auto exists = [](const std::string& name) {
        struct stat info {};
        return stat(("/dev/shm/sem." + name).c_str(), &info) == 0;
    };
    const std::string prefix = "kvtask" + std::to_string(getpid()) + "_";
    // Semaphores kept from closed events are held out, so that each event below needs a name.
    std::vector<void*> held;
    auto holdKept = [&] {
        while (KeptEventSemaphores() > 0) held.push_back(CreateEvent(nullptr, 1, 0, nullptr));
    };
    holdKept();
    void* leftover = CreateEvent(nullptr, 1, 0, (prefix + "1").c_str());
    ASSERT_NE(leftover, nullptr);
    int asked = 0;
    void* event = CreateTaskEvent([&] { return prefix + std::to_string(++asked); });
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(exists(prefix + "2"));
    EXPECT_TRUE(exists(prefix + "1"));
    // Still an event: set and waited for through its handle.
    EXPECT_EQ(WaitForEvent(event, 0), WAIT_TIMED_OUT);
    EXPECT_EQ(SetEvent(event), TRUE);
    // Manual reset: it stays set.
    EXPECT_EQ(WaitForEvent(event, 0), WAIT_SIGNALLED);
    EXPECT_EQ(WaitForEvent(event, 0), WAIT_SIGNALLED);
    CloseEvent(event);

    // The closed event's semaphore serves the next one, unset, under no new name; the name is
    // still asked for once.
    asked = 0;
    EXPECT_EQ(KeptEventSemaphores(), 1u);
    void* again = CreateTaskEvent([&] { return prefix + "again" + std::to_string(++asked); });
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(KeptEventSemaphores(), 0u);
    EXPECT_EQ(WaitForEvent(again, 0), WAIT_TIMED_OUT);
    EXPECT_EQ(SetEvent(again), TRUE);
    EXPECT_EQ(WaitForEvent(again, 0), WAIT_SIGNALLED);
    CloseEvent(again);
    CloseEvent(leftover);

    // Names past the platform's 31 characters are cut before they are removed.
    holdKept();
    const std::string longName = prefix + std::string(40, 'x');
    void* cut = CreateTaskEvent([&] { return longName; });
    ASSERT_NE(cut, nullptr);
    EXPECT_FALSE(exists(longName.substr(0, 31)));
    CloseEvent(cut);
    // Every name taken: no event.
    holdKept();
    void* taken = CreateEvent(nullptr, 1, 0, (prefix + "t").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateTaskEvent([&] { return prefix + "t"; }), nullptr);
    testing::internal::GetCapturedStdout();
    CloseEvent(taken);
    for (void* kept : held) CloseEvent(kept);
}

// A payload read into the reader's spare block takes it only when the lengths agree; any other
// spare stays the reader's, and the payload comes whole either way.
TEST_F(WorkerAgainstPeer, APayloadTakesTheSpareBlockOfItsLengthOnly)
{
    constexpr uint32_t kLength = 300 * 1024 + 7;
    void* spare = MakeTouchedBlock(kLength);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(GlobalSize(spare), kLength);
    void* other = MakeTouchedBlock(kLength + 1);
    ASSERT_NE(other, nullptr);
    const struct {
        const char* name;
        void** spare;
        bool taken;
    } cases[] = {{"a spare of another length", &other, false}, {"a spare of the length", &spare, true}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        void* const before = *c.spare;
        auto payload = PatternBytes(kLength, seed);
        std::thread sender([&] { peer->SendRecord(FakeTask(268, 5, TASK_STATUS_ANSWER, kLength), payload.data()); });
        STask task;
        ASSERT_EQ(ReceiveTaskMessage(accepted.get(), &task, m_limit, c.spare), TASK_RECEIVED) << c.name;
        sender.join();
        void* got = TaskHandlePointer(task.m_pPayload);
        ASSERT_EQ(+task.m_nPayloadLength, kLength) << c.name;
        EXPECT_EQ(got == before, c.taken) << c.name;
        EXPECT_EQ(*c.spare, c.taken ? nullptr : before) << c.name;
        EXPECT_TRUE(IsPattern(static_cast<uint8_t*>(got), kLength, seed)) << c.name;
        GlobalFree(got);
        ++seed;
    }
    EXPECT_EQ(spare, nullptr);
    GlobalFree(other);
}

}  // namespace
}  // namespace kvtest
