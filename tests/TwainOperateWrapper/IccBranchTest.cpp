// The shortcuts over the second scanner back end, with SANE's "test" backend behind it and a
// SANE configuration folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TWAINBase/NSMacScannerBrowser.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TwainOperateWrapper/TwainOperateWrapper.h"
#include "tests/TWAINBase/sane/BackEndRecorder.h"

namespace {

// The process id is part of the name, so two runs at the same time do not share a configuration.
// TearDown removes the whole tree, so keep nothing else in it.
std::filesystem::path SaneConfigFolder() {
    return std::filesystem::path(KV_BINARY_DIR) / "test-scratch" / ("wrapper-sane-" + std::to_string(getpid()));
}

// Runs everything here and notes which remote-first operations were offered: a capability
// read offers 279, a set 280.
class IccEngine : public CTwainOperateWrapper {
public:
    IccEngine() : CTwainOperateWrapper(0) {}
    int DoOperationInNewProcess(int identifier, signed char flag) override {
        (void)flag;
        offered.push_back(identifier);
        return 0;
    }
    void OnDeviceNotify(int identifier, int code, const char* text) override {
        (void)text;
        // Only notice 274 with code 0 sets the flag. The test waits on it before it touches a
        // capability.
        if (identifier == 274 && code == 0) opened = true;
    }
    std::vector<int> offered;
    bool opened = false;
};

class IccBranch : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<TestHome>("wrapper-sane");
        std::filesystem::create_directories(SaneConfigFolder());
        // The file lists only the "test" back end, so scanners attached to the machine never take
        // part.
        std::ofstream(SaneConfigFolder() / "dll.conf") << "test\n";
        // The device starts in Gray at 50, so a later read of RGB or 150 shows that the set
        // arrived. The step of 1 lets 150 and 300 be held exactly.
        std::ofstream(SaneConfigFolder() / "test.conf")
            << "number_of_devices 1\nmode Gray\ndepth 8\nresolution 50.0\n"
            << "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
            << "read-delay false\n";
        // Both files are written and the variable is set before StartBrowser, because SANE looks
        // for its configuration when it starts. Without a colon at the end, the value replaces
        // SANE's default folders instead of adding to them.
        setenv("SANE_CONFIG_DIR", SaneConfigFolder().c_str(), 1);
        kv::scanner::SetScannerProvider(nullptr);
        ASSERT_TRUE(StartBrowser());
    }
    void TearDown() override {
        // The browser stops first, while the home and the configuration it was started with still
        // exist.
        StopBrowser();
        home.reset();
        std::filesystem::remove_all(SaneConfigFolder());
    }
    std::unique_ptr<TestHome> home;
};

}  // namespace

TEST_F(IccBranch, SetsGoOutWithoutAReadAndReadBackFromTheDevice) {
    IccEngine engine;
    ASSERT_TRUE(engine.SetImageCaptureDeviceType(ICDT_LOCAL));
    ASSERT_TRUE(engine.OpenSourceManager()) << engine.m_nErrorCode;
    ASSERT_GE(engine.m_nSourceCount, 1);
    ASSERT_TRUE(engine.SelectSourceByIndex(0)) << engine.m_nErrorCode;
    ASSERT_TRUE(engine.OpenSource()) << engine.m_nErrorCode;
    // OpenSource returning true is not yet the end of opening; the loop has to run until the
    // notice arrives.
    ASSERT_TRUE(PumpUntil([&] { return engine.opened; }));

    // The pixel type has never been set, so a read first would fail and stop the set.
    engine.offered.clear();
    EXPECT_TRUE(engine.SetPixelType(TWPT_RGB)) << engine.m_nErrorCode;
    EXPECT_EQ(engine.offered, std::vector<int>{280});
    engine.offered.clear();
    EXPECT_TRUE(engine.SetResolution(150)) << engine.m_nErrorCode;
    // One SetResolution makes two set operations. A 279 in the list would mean a read was offered
    // as well.
    EXPECT_EQ(engine.offered, (std::vector<int>{280, 280}));

    short pixelType = -5;
    EXPECT_TRUE(engine.GetPixelType(&pixelType));
    EXPECT_EQ(pixelType, TWPT_RGB);
    float resolution = 0;
    EXPECT_TRUE(engine.GetResolution(&resolution)) << engine.m_nErrorCode;
    EXPECT_EQ(resolution, 150);
    // Asks the scanner object itself, so the value is known to have got past the wrapper.
    EXPECT_EQ(engine.m_pScanner->GetResolution(), 150);

    engine.offered.clear();
    EXPECT_TRUE(engine.SetResolution(300));
    EXPECT_TRUE(engine.GetResolution(&resolution));
    EXPECT_EQ(resolution, 300);
    EXPECT_TRUE(engine.CloseSource());
    EXPECT_TRUE(engine.CloseSourceManager());
}
