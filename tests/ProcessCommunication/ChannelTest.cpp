// The socket channel itself: where the socket lives and who may use it, connecting and
// accepting, and the reads and writes under a peer that misbehaves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "ChannelSupport.h"
#include "Pub/ProcessUser.h"
#include "tests/common/FakePeer.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TempFolder, VariablesAreTakenInOrder)
{
    struct Case {
        const char* temp;
        const char* tmp;
        const char* tmpdir;
        const char* expected;
    };
    const Case cases[] = {
        {"/a", "/b", "/c", "/a"},
        {nullptr, "/b", "/c", "/b"},
        {nullptr, nullptr, "/c", "/c"},
        {nullptr, nullptr, nullptr, "/tmp"},
        {"", nullptr, "/c", "/c"},
    };
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const auto& c : cases) {
        set("TEMP", c.temp);
        set("TMP", c.tmp);
        set("TMPDIR", c.tmpdir);
        EXPECT_EQ(get_temp_path(), c.expected);
        EXPECT_EQ(GetPipeFolder(), std::string(c.expected) + "/kovranescan-" + std::to_string(geteuid()));
    }
    unsetenv("TEMP");
    unsetenv("TMP");
    unsetenv("TMPDIR");
}

TEST(ChannelName, FormatAndCounter)
{
    std::string first = GenerateChannelName();
    std::string second = GenerateChannelName();
    char login[1024] = "";
    GetLoginUser(login);
    std::string prefix = "kovranescan_13.2_" + std::string(login) + "_" + std::to_string(getpid()) + "_";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    EXPECT_EQ(std::stoll(second.substr(prefix.size())), std::stoll(first.substr(prefix.size())) + 1);
    EXPECT_TRUE(IsValidChannelName(first.c_str()));
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(IsValidChannelName(bad)) << bad;
}

// A worker knows its service by the id in its channel name; any other name carries none.
TEST(ChannelName, TheServiceIdIsReadBackFromAGeneratedName)
{
    EXPECT_EQ(ServiceIdInChannelName(GenerateChannelName().c_str()), static_cast<int>(getpid()));
    struct Case {
        const char* name;
        int id;
    } const cases[] = {
        {"kovranescan_13.2_root_4242_1804289384", 4242},
        {"kovranescan_13.2_first_last_77_-5", 77},  // a login with an underscore, a wrapped counter
        {"kovranescan_13.2__9_1", 9},               // no login name found
        {"kovranescan_13.2_root_4242_", 0},
        {"kovranescan_13.2_root_42x_1", 0},
        {"kovranescan_13.2_4242_1", 0},  // no login field at all
        {"kovranescan_13.2_root_0_1", 0},
        {"kovranescan_13.2_root_99999999999_1", 0},
        {"kovranescan_12.0_root_4242_1", 0},
        {"kovranescan_test_4242_1", 0},
        {"kovranescan_orphan_4242", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ServiceIdInChannelName(c.name), c.id) << c.name;
    EXPECT_EQ(ServiceIdInChannelName(nullptr), 0);
}

TEST_F(ChannelTest, ClientPathIsInThePrivateFolder)
{
    CPipeCommunicationClient client("ch");
    EXPECT_EQ(std::string(client.GetPath()), m_temp + "/kovranescan-" + std::to_string(geteuid()) + "/ch");
}

TEST_F(ChannelTest, ConnectWithNobodyListeningTimesOut)
{
    CPipeCommunicationClient client("nobody");
    auto start = Clock::now();
    EXPECT_FALSE(client.Connect(50));
    long long spent = MillisecondsSince(start);
    EXPECT_GE(spent, 45);
    EXPECT_LT(spent, 2000);
    EXPECT_EQ(client.GetErrorType(), IPC_ERROR_TIMEOUT);
    EXPECT_EQ(client.GetErrorCode(), ENOENT);
    EXPECT_FALSE(client.IsConnected());

    // A socket file that nobody listens on any more: the system's answer is kept.
    {
        CPipeCommunicationServer gone("nobody");
        ASSERT_TRUE(gone.HasDescriptor());
    }
    EXPECT_FALSE(client.Connect(20));
    EXPECT_EQ(client.GetErrorCode(), ECONNREFUSED);
}

TEST_F(ChannelTest, FolderAndSocketFileArePrivate)
{
    CPipeCommunicationServer server("modes");
    ASSERT_TRUE(server.HasDescriptor());
    struct stat folder, file;
    ASSERT_EQ(lstat(GetPipeFolder().c_str(), &folder), 0);
    ASSERT_EQ(lstat(server.GetPath(), &file), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(ChannelTest, ConnectAcceptAndStaleSocketFile)
{
    // A file left at the socket's path by an earlier run is replaced.
    ASSERT_TRUE(PreparePipeFolder(GetPipeFolder(), nullptr));
    WriteBytes(SocketPath("stale"), std::string("left over"));
    CPipeCommunicationServer server("stale");
    ASSERT_TRUE(server.HasDescriptor());

    CPipeCommunicationClient client("stale");
    std::unique_ptr<CPipeCommunicationServer> accepted;
    std::thread acceptor([&] { accepted.reset(server.Accept()); });
    EXPECT_TRUE(client.Connect(2000));
    acceptor.join();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(accepted->Connect(0));
    EXPECT_FALSE(client.AsyncSend(nullptr, 0, nullptr));
    EXPECT_FALSE(accepted->AsyncRecieve(nullptr, 0, nullptr));

    char hello[5] = "ping";
    unsigned count = 0;
    ASSERT_TRUE(client.SyncSend(hello, 4, &count, 1));
    EXPECT_EQ(count, 4u);
    char back[5] = {};
    ASSERT_TRUE(accepted->SyncRecieve(back, 4, &count, 1));
    EXPECT_STREQ(back, "ping");

    client.Close();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.Restart());
    // The worker's listener is made again in place.
    EXPECT_TRUE(server.Restart());
    EXPECT_TRUE(server.HasDescriptor());
    EXPECT_FALSE(accepted->Restart());
}

TEST_F(ChannelTest, FolderThatIsNotPrivateIsRefused)
{
    std::string folder = GetPipeFolder();
    ASSERT_EQ(system(("mkdir -p " + m_temp + "/elsewhere").c_str()), 0);
    struct Case {
        const char* name;
        std::string make;
    };
    const Case cases[] = {
        {"a link to a folder", "ln -s " + m_temp + "/elsewhere " + folder},
        {"a folder others can enter", "mkdir -m 0755 " + folder},
        {"a plain file", "touch " + folder},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(system(("rm -rf " + folder + " && " + c.make).c_str()), 0) << c.name;
        CPipeCommunicationServer server("refused");
        EXPECT_FALSE(server.HasDescriptor()) << c.name;
        EXPECT_EQ(server.Accept(), nullptr) << c.name;
        CPipeCommunicationClient client("refused");
        auto start = Clock::now();
        EXPECT_FALSE(client.Connect(1000)) << c.name;
        EXPECT_LT(MillisecondsSince(start), 500) << c.name << ": refused at once";
        EXPECT_NE(client.GetErrorCode(), 0) << c.name;
    }
    // Nothing was put into the folder the link pointed at.
    EXPECT_EQ(system(("test -z \"$(ls -A " + m_temp + "/elsewhere)\"").c_str()), 0);
    ASSERT_EQ(system(("rm -rf " + folder).c_str()), 0);
}

TEST_F(ChannelTest, OverlongPathFailsInsteadOfBeingCut)
{
    std::string deep = m_temp + "/" + std::string(100, 'd');
    setenv("TMPDIR", deep.c_str(), 1);
    CPipeCommunicationServer server("long");
    EXPECT_FALSE(server.HasDescriptor());
    EXPECT_EQ(server.GetErrorCode(), ENAMETOOLONG);
    CPipeCommunicationClient client("long");
    EXPECT_FALSE(client.Connect(10));
    EXPECT_EQ(client.GetErrorCode(), ENAMETOOLONG);
    // Nothing was made on the way: the folder is only made for a path that can be bound.
    struct stat info;
    EXPECT_NE(stat(deep.c_str(), &info), 0);
}

TEST_F(ChannelTest, PeerOfAnotherUserIsRefusedAtBothEnds)
{
    CPipeCommunication::SetWaitLimitForTests(400);
    CPipeCommunication::SetExpectedPeerUserForTests(static_cast<long long>(geteuid()) + 1);

    // The worker drops the connection and accepts on until its wait is over.
    CPipeCommunicationServer server("peer");
    ASSERT_TRUE(server.HasDescriptor());
    std::unique_ptr<CPipeCommunicationServer> accepted;
    auto start = Clock::now();
    std::thread acceptor([&] { accepted.reset(server.Accept()); });
    auto intruder = CFakePeer::Connect(server.GetPath(), 1000);
    ASSERT_TRUE(intruder);
    SReceivedTask nothing;
    EXPECT_FALSE(intruder->ReadRecord(&nothing, 2000)) << "the connection is closed";
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_GE(MillisecondsSince(start), 350);

    // The client refuses a listener of another user.
    auto listener = CFakePeer::Listen(SocketPath("other"));
    ASSERT_TRUE(listener);
    CPipeCommunicationClient client("other");
    EXPECT_FALSE(client.Connect(200));
    EXPECT_EQ(client.GetErrorCode(), EPERM);
    EXPECT_FALSE(client.IsConnected());

    CPipeCommunication::SetExpectedPeerUserForTests(-1);
    EXPECT_TRUE(client.Connect(200));
    ASSERT_TRUE(listener->Accept(1000));
    EXPECT_EQ(listener->PeerUser(), geteuid());
}

TEST_F(ClientAgainstPeer, PiecesArriveWhole)
{
    std::thread sender([&] { peer->SendInPieces(FakeTask(304, 1, 1), nullptr, 7, 15); });
    STask got;
    unsigned count = 0;
    ASSERT_TRUE(client->SyncRecieve(&got, sizeof(got), &count, 1));
    sender.join();
    EXPECT_EQ(count, sizeof(STask));
    EXPECT_EQ(+got.m_nIdentifier, 304);
}

TEST_F(ClientAgainstPeer, NothingArrivingIsATimeoutThatKeepsTheChannel)
{
    CPipeCommunication::SetWaitLimitForTests(150);
    STask got;
    unsigned count = 0;
    auto start = Clock::now();
    EXPECT_FALSE(client->SyncRecieve(&got, sizeof(got), &count, 1));
    EXPECT_GE(MillisecondsSince(start), 140);
    EXPECT_EQ(client->GetErrorType(), IPC_ERROR_TIMEOUT);
    EXPECT_TRUE(client->HasDescriptor());
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientAgainstPeer, ClosedPeerFailsTheNextReadAtOnce)
{
    CPipeCommunication::SetWaitLimitForTests(20000);
    peer->Close();
    STask got;
    unsigned count = 0;
    auto start = Clock::now();
    EXPECT_FALSE(client->SyncRecieve(&got, sizeof(got), &count, 0x7fffffff));
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(client->GetErrorType(), IPC_ERROR_BROKEN);
    EXPECT_FALSE(client->HasDescriptor());
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientAgainstPeer, PeerThatStopsMidRecordBreaksTheConnection)
{
    CPipeCommunication::SetWaitLimitForTests(200);
    ASSERT_TRUE(peer->SendHeaderCut(FakeTask(304, 1, 1), 20));
    STask got;
    unsigned count = 0;
    auto start = Clock::now();
    EXPECT_FALSE(client->SyncRecieve(&got, sizeof(got), &count, 0x7fffffff));
    EXPECT_LT(MillisecondsSince(start), 2000);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(client->GetErrorType(), IPC_ERROR_BROKEN);
    EXPECT_EQ(client->GetErrorCode(), ETIMEDOUT);
    EXPECT_FALSE(client->HasDescriptor());
}

TEST_F(ClientAgainstPeer, WriteToADeadPeerFailsAndTheProcessLives)
{
    peer.reset();
    std::vector<uint8_t> data(256 * 1024, 7);
    unsigned sent = 0;
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    bool ok = client->SyncSend(data.data(), static_cast<unsigned>(data.size()), &sent, 0x7fffffff);
    if (ok) ok = client->SyncSend(data.data(), static_cast<unsigned>(data.size()), &sent, 0x7fffffff);
    EXPECT_FALSE(ok);
    EXPECT_EQ(client->GetErrorType(), IPC_ERROR_BROKEN);
    EXPECT_EQ(client->GetErrorCode(), EPIPE);
    EXPECT_FALSE(client->HasDescriptor());
    EXPECT_FALSE(client->SyncSend(data.data(), 1, &sent, 1)) << "no descriptor any more";
}

TEST_F(ClientAgainstPeer, PeerThatStopsReadingStallsAWriteOnlyForTheWaitLimit)
{
    CPipeCommunication::SetWaitLimitForTests(200);
    // More than the send room that each end asks for (4 MB, which the kernel doubles).
    std::vector<uint8_t> data(16 * 1024 * 1024, 1);
    unsigned sent = 0;
    auto start = Clock::now();
    EXPECT_FALSE(client->SyncSend(data.data(), static_cast<unsigned>(data.size()), &sent, 0x7fffffff));
    EXPECT_LT(MillisecondsSince(start), 3000);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    EXPECT_EQ(client->GetErrorType(), IPC_ERROR_BROKEN);
}

TEST_F(ClientAgainstPeer, CloseWakesAReaderOnAnotherThread)
{
    CPipeCommunication::SetWaitLimitForTests(20000);
    auto start = Clock::now();
    std::thread reader([&] {
        STask got;
        unsigned count = 0;
        EXPECT_FALSE(client->SyncRecieve(&got, sizeof(got), &count, 1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->Close();
    reader.join();
    EXPECT_LT(MillisecondsSince(start), 5000);
    EXPECT_FALSE(client->HasDescriptor());
}

// The worker's end against a fake service side run as a process of its own.
TEST_F(ChannelTest, WorkerEndAgainstAPeerProcess)
{
    CPipeCommunicationServer server("proc");
    ASSERT_TRUE(server.HasDescriptor());
    CFakePeerProcess peer({"connect", server.GetPath(), "pieces", "7", "268", "3", "5000", "read", "1", "close"});
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(peer.WaitForLine("ready", 5000));
    std::unique_ptr<CPipeCommunicationServer> accepted(server.Accept());
    ASSERT_TRUE(accepted);

    STask header;
    unsigned count = 0;
    ASSERT_TRUE(accepted->SyncRecieve(&header, sizeof(header), &count, 1));
    EXPECT_EQ(+header.m_nIdentifier, 268);
    EXPECT_EQ(+header.m_nSequenceId, 3);
    ASSERT_EQ(+header.m_nPayloadLength, 5000u);
    std::vector<uint8_t> payload(5000);
    ASSERT_TRUE(accepted->SyncRecieve(payload.data(), 5000, &count, 0x7fffffff));
    EXPECT_TRUE(IsPattern(payload.data(), payload.size()));

    header.m_nStatus = TASK_STATUS_ANSWER;
    header.m_nPayloadLength = 0;
    ASSERT_TRUE(accepted->SyncSend(&header, sizeof(header), &count, 1));
    EXPECT_TRUE(peer.WaitForLine("got 268 3 1 0 ok", 5000));
    EXPECT_TRUE(peer.WaitForLine("done", 5000));
    EXPECT_EQ(peer.Wait(5000), 0);

    // The peer has closed: the next read fails at once.
    EXPECT_FALSE(accepted->SyncRecieve(&header, sizeof(header), &count, 1));
    EXPECT_EQ(accepted->GetErrorType(), IPC_ERROR_BROKEN);
}

}  // namespace
}  // namespace kvtest
