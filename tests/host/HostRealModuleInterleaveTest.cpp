// Eight WebSocket connections of eight clients at once in front of the real module: one merges
// large TIFF files, a command that runs at once on its connection's executor and takes its
// worker a while; the other seven are answered meanwhile, each reply on its own connection. The
// merged file is read by libtiff's own tools.
#include "tests/host/RealModuleFixture.h"

#include <thread>

namespace kvtest::host {
namespace {

constexpr int kConnections = 8;
constexpr int kRoundTrips = 3;
constexpr int kSources = 8;

class HostRealModuleInterleave : public HostRealModule {
protected:
    // Local files are opened without asking: no window can answer here.
    std::string Configuration() const override { return "[KS]\nEnableFileAccessAuth=false\nLogLevel=14\n"; }
};

TEST_F(HostRealModuleInterleave, ASlowMergeOnOneConnectionDelaysNoOther) {
    // A4 pages at 300 dpi in 24 bits, uncompressed: 26 MB each.
    std::string const page = kvtest::TempPath("a4.tif");
    ASSERT_EQ(kvtest::Shell("convert -size 2480x3508 gradient:white-blue -type TrueColor -compress none '" + page + "'")
                  .status,
              0);
    std::string sources;
    for (int i = 0; i < kSources; ++i) {
        std::string const copy = kvtest::TempPath("page" + std::to_string(i) + ".tif");
        fs::copy_file(page, copy, fs::copy_options::overwrite_existing);
        sources += (i ? "," : "") + copy;
    }
    std::string const merged = kvtest::TempPath("merged.tif");
    fs::remove(merged);

    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<WebSocketClient>());
        ASSERT_TRUE(clients.back()->Connect(service_.Port())) << service_.Log();
    }
    ASSERT_TRUE(clients[0]->SendText("{\"id\":\"m\",\"method\":\"MergeTiff\",\"cmdId\":\"merge\",\"parameter\":[\"" +
                                     sources + "\",\"" + merged + "\"]}"));

    // Each of the others asks a few times in turn; every reply names its own client and request.
    std::vector<std::string> faults(kConnections);
    std::vector<std::thread> askers;
    for (int i = 1; i < kConnections; ++i) {
        askers.emplace_back([&, i] {
            std::string const id = "q" + std::to_string(i);
            for (int n = 0; n < kRoundTrips; ++n) {
                std::string const cmdId = std::to_string(i) + "-" + std::to_string(n);
                if (!clients[i]->SendText("{\"id\":\"" + id + "\",\"method\":\"ErrorCode\",\"cmdId\":\"" + cmdId +
                                          "\"}")) {
                    faults[i] = "send failed";
                    return;
                }
                auto reply = clients[i]->Read(30s);
                if (!reply || reply->bytes.find("\"id\" : \"" + id + "\"") == std::string::npos ||
                    reply->bytes.find("\"cmdId\" : \"" + cmdId + "\"") == std::string::npos) {
                    faults[i] = reply ? "wrong reply: " + reply->bytes : "no reply";
                    return;
                }
            }
        });
    }
    for (auto& asker : askers) asker.join();
    for (int i = 1; i < kConnections; ++i) EXPECT_EQ(faults[i], "") << "connection " << i;
    // They were all answered while the merge was still under way.
    EXPECT_FALSE(clients[0]->Read(0ms)) << "the merge ended before the others were answered";

    auto const reply = ReplyTo(*clients[0], "MergeTiff", 120s);
    ASSERT_TRUE(reply) << ModuleLog();
    EXPECT_NE(reply->bytes.find("\"result\" : [ 1, "), std::string::npos) << reply->bytes;
    EXPECT_NE(reply->bytes.find("\"cmdId\" : \"merge\""), std::string::npos) << reply->bytes;
    auto const info = kvtest::Shell("tiffinfo '" + merged + "' | grep -c 'Image Width: 2480 Image Length: 3508'");
    EXPECT_EQ(info.out, std::to_string(kSources) + "\n") << info.out;
}

}  // namespace
}  // namespace kvtest::host
