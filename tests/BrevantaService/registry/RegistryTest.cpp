// The registry in this process with real dispatchers and engines behind it: the image export
// against images put into a client's buffer, requests queued behind one that runs while
// their client is marked closed, and many threads' requests for clients the sweep keeps freeing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/VirtualTWAINAdapter.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "tests/BrevantaService/registry/RegistrySupport.h"

namespace {

using namespace kvtest::registry;

class RegistryTest : public InProcessRegistry {
protected:
    // A client made the way a request makes it, with one hold that the test gives back.
    static VirtualTWAINAdapter* Client(const std::string& id)
    {
        return VirtualTWAINClient::GetInstance()->AddNewClient(id, 0);
    }

    Answers answers;
};

TEST_F(RegistryTest, ImageExportCopiesOnlyWhatFits)
{
    VirtualTWAINAdapter* adapter = Client("5");
    void* dib = DibCreate(3, 2, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    ASSERT_NE(dib, nullptr);
    auto* pixels = static_cast<unsigned char*>(GlobalLock(dib));
    for (unsigned long i = 40; i < GlobalSize(dib); ++i) pixels[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> const expected(pixels, pixels + GlobalSize(dib));
    GlobalUnlock(dib);
    ASSERT_TRUE(adapter->GetTwainTask()->GetTwainClient()->AddImage(dib, TaskFromDefault));

    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    unsigned size = 0;
    ASSERT_TRUE(registry->GetImage("/brv_13201023/img?id=5&index=0", nullptr, &size));
    EXPECT_EQ(size, 64u) << "40-byte header and two rows of 12 bytes";

    std::vector<unsigned char> buffer(size + 8, 0xAB);
    unsigned capacity = size;
    EXPECT_TRUE(registry->GetImage("/img?id=5&index=0", buffer.data(), &capacity));
    EXPECT_EQ(capacity, 64u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(buffer[64], 0xAB);

    // One byte short: nothing is copied, the size needed is given back.
    std::vector<unsigned char> small(size + 8, 0xCD);
    capacity = size - 1;
    EXPECT_FALSE(registry->GetImage("/img?id=5&index=0", small.data(), &capacity));
    EXPECT_EQ(capacity, 64u);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char b) { return b == 0xCD; }))
        << "bytes written into a buffer too small";

    // An index that is not in the buffer: no image, but the client answered.
    capacity = 99;
    EXPECT_TRUE(registry->GetImage("/img?id=5&index=3", nullptr, &capacity));
    EXPECT_EQ(capacity, 0u);

    // Without "/img?", "id=" or "index=" nothing happens and the size stays.
    struct Case {
        const char* url;
    };
    for (Case const& c : {Case{"/image?id=5&index=0"}, Case{"/img?index=0"}, Case{"/img?id=5"}, Case{"/img?"}}) {
        capacity = 77;
        EXPECT_FALSE(registry->GetImage(c.url, buffer.data(), &capacity)) << c.url;
        EXPECT_EQ(capacity, 77u) << c.url;
    }
    EXPECT_FALSE(registry->GetImage(nullptr, nullptr, &capacity));
    EXPECT_FALSE(registry->GetImage("/img?id=5&index=0", nullptr, nullptr));
    adapter->Release();
}

TEST_F(RegistryTest, RequestsQueuedBehindARunningOneAreAnsweredBeforeTheClientGoes)
{
    // "/file?p=" always names client "0", which never sends "ActiveUI": it is marked closed as
    // soon as each request is queued. Its first request runs a while.
    VirtualTWAINAdapter* adapter = Client("0");
    std::atomic<int> ran{0};
    adapter->GetTwainTask()->SetCommandForTests("GetFile", [&](TwainTask& task, CommandStruct* command) {
        std::this_thread::sleep_for(800ms);
        ++ran;
        return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, "");
    });
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    registry->DistributeHttpCommand(1, &answers, "/file?p=%2Ftmp%2Fa", "", 1, &Answers::Callback, 0, "");
    registry->DistributeHttpCommand(2, &answers, "/file?p=%2Ftmp%2Fb", "", 1, &Answers::Callback, 0, "");
    adapter->Release();

    auto const got = answers.WaitFor(2, 10s);
    ASSERT_EQ(got.size(), 2u) << "a queued request was dropped with its client\n" << ServiceLog();
    EXPECT_EQ(got[0].connection, 1);
    EXPECT_EQ(got[1].connection, 2);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(LogShows("Client closed, id = [0]", 15s)) << "the client goes once it is idle";
}

TEST_F(RegistryTest, RepliesAndEventsCarryTheCmdIdAsTheCommandGivesIt)
{
    // The registry reads the "cmdId" once, when it parses the command; the reply and the
    // events that follow on the client's channel carry it as the command's text gives it,
    // also for a command too long to be kept whole for the events.
    struct Case {
        const char* member;  // the command's "cmdId" member, if any
        const char* sent;    // what the messages carry after "cmdId" :
    };
    const Case cases[] = {{R"(,"cmdId":"plain")", R"("plain")"},
                          {R"(,"cmdId":"a\"b\\c")", R"("a\"b\\c")"},
                          {R"(,"cmdId":true)", R"("true")"},
                          {R"(,"cmdId":5)", R"("")"},
                          {"", R"("")"},
                          {R"(,"cmdId":"long","parameter":["LONG"])", R"("long")"}};
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    int connection = 2000;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.member);
        std::string const id = "cmdid" + std::to_string(connection);
        VirtualTWAINAdapter* adapter = Client(id);
        std::string text = R"({"id":")" + id + R"(","method":"ErrorCode")" + c.member + "}";
        if (auto at = text.find("LONG"); at != std::string::npos) text.replace(at, 4, std::string(6000, 'x'));
        size_t const before = answers.All().size();
        registry->DistributeCommand(connection, &answers, text.c_str(), 1, &Answers::Callback, 0, {}, "");
        ASSERT_EQ(answers.WaitFor(before + 1).size(), before + 1);
        adapter->GetTwainTask()->OnBitmapChangedEvent({"0", BitmapChangedAppended, 0, 1, 40});
        auto const got = answers.WaitFor(before + 2);
        ASSERT_EQ(got.size(), before + 2);
        std::string const expected = std::string("\"cmdId\" : ") + c.sent;
        EXPECT_NE(got[before].text.find("\"method\" : \"ErrorCode\""), std::string::npos) << got[before].text;
        EXPECT_NE(got[before].text.find(expected), std::string::npos) << got[before].text;
        EXPECT_NE(got[before + 1].text.find("\"event\" : \"OnBitmapChanged\""), std::string::npos)
            << got[before + 1].text;
        EXPECT_NE(got[before + 1].text.find(expected), std::string::npos) << got[before + 1].text;
        EXPECT_EQ(got[before + 1].connection, connection);
        adapter->Release();
        ++connection;
    }
}

TEST_F(RegistryTest, RequestsOfManyThreadsForClientsTheSweepFreesAreEachAnsweredOnce)
{
    // Clients that never send "ActiveUI" are marked closed after each request and freed by the
    // sweep, while other threads' requests look them up and hold them: each request must find
    // a live client or make a new one, and get its one answer on its own connection.
    constexpr int kThreads = 8;
    constexpr int kRequests = 25;
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < kRequests; ++n) {
                std::string const id = "swept" + std::to_string((t + n) % 3);
                std::string const text = R"({"id":")" + id + R"(","method":"ErrorCode","cmdId":")" +
                                         std::to_string(t * kRequests + n) + R"("})";
                registry->DistributeCommand(1000 + t, &answers, text.c_str(), 1, &Answers::Callback, 0, {}, "");
                if (n % 5 == 4) std::this_thread::sleep_for(100ms);  // lets the sweep free some
            }
        });
    }
    for (auto& sender : senders) sender.join();
    auto const got = answers.WaitFor(kThreads * kRequests, 60s);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kRequests)) << ServiceLog().substr(0, 4000);
    std::map<std::string, int> seen;
    for (Answer const& answer : got) {
        auto const at = answer.text.find("\"cmdId\" : \"");
        ASSERT_NE(at, std::string::npos) << answer.text;
        std::string const cmdId = answer.text.substr(at + 11, answer.text.find('"', at + 11) - at - 11);
        EXPECT_EQ(answer.connection, 1000 + std::stoi(cmdId) / kRequests) << answer.text;
        EXPECT_NE(answer.text.find("\"result\" : [ 0 ]"), std::string::npos) << answer.text;
        EXPECT_EQ(++seen[cmdId], 1) << "answered twice: " << answer.text;
    }
    EXPECT_TRUE(LogShows("Client closed, id = [swept", 15s)) << "the sweep freed none of them";
}

}  // namespace
