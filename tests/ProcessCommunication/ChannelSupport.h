// A private temporary folder per test for the worker sockets, and shortened channel waits.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/PipeFolder.h"
#include "tests/common/FakePeer.h"
#include "tests/common/TestSupport.h"

namespace kvtest {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        m_temp = TempDir() + "/t" + std::to_string(++counter);
        unsetenv("TEMP");
        unsetenv("TMP");
        setenv("TMPDIR", m_temp.c_str(), 1);
        CPipeCommunication::SetWaitLimitForTests(3000);
    }
    void TearDown() override
    {
        CPipeCommunication::SetWaitLimitForTests(0);
        CPipeCommunication::SetExpectedPeerUserForTests(-1);
    }
    std::string SocketPath(const std::string& name) { return GetPipeFolder() + "/" + name; }

    std::string m_temp;
};

// The service side's end against a fake worker on a thread.
class ClientAgainstPeer : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        peer = CFakePeer::Listen(SocketPath("w"));
        ASSERT_TRUE(peer);
        client.emplace("w");
        ASSERT_TRUE(client->Connect(1000));
        ASSERT_TRUE(peer->Accept(1000));
    }
    std::unique_ptr<CFakePeer> peer;
    std::optional<CPipeCommunicationClient> client;
};

inline long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kvtest
