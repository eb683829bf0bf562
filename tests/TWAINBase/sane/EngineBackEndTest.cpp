// The back end behind a real engine: the session makes it at admission, lists its scanners,
// and receives its notifications, image info and pages.

#include "BackEndRecorder.h"

#include "TWAINBase/NSMacScanner.h"
#include "TWAINBase/NSMacScannerBrowser.h"
#include "TWAINBase/NSMacScannerEngine.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"
#include "platform/scanner/ScriptedScanners.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using kv::scanner::ScannerScript;
using kv::scanner::ScriptedScanners;

class ScanEngine : public CTwainBase {
public:
    void OnPreAllTransfers() override { journal.push_back("PreAll"); }
    void OnPreTransfer() override { journal.push_back("Pre"); }
    void OnPostTransfer() override { journal.push_back("Post"); }
    void OnPostAllTransfers() override { journal.push_back("PostAll"); }
    void OnTransferError() override { journal.push_back("TransferError"); }
    void OnBitmapAcquired(void* image, EnumTaskFrom from) override {
        journal.push_back(from == TaskFromDefault ? "Bitmap" : "Bitmap?");
        static_cast<kv::image::ImageObject*>(image)->Release();
    }
    void OnDeviceNotify(int identifier, int code, const char* text) override {
        journal.push_back("Notify " + std::to_string(identifier) + " " + std::to_string(code) + " " + text);
    }
    void OnDevicePlugInOut(const char*) override { journal.push_back("PlugInOut"); }
    bool Has(const std::string& e) const { return std::find(journal.begin(), journal.end(), e) != journal.end(); }
    std::vector<std::string> journal;
};

ScannerScript Script(const std::string& uuid, bool shared) {
    return MakeScript(uuid, shared, {ScriptedScanners::Unit(kv::scanner::kUnitFlatbed, {100, 200}, {50.8, 25.4})});
}

class EngineBackEnd : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<TestHome>("engine-backend");
        scanners = std::make_shared<ScriptedScanners>();
        kv::scanner::SetScannerProvider(scanners);
        scanners->Plug(Script("local", false));
        scanners->Plug(Script("shared", true));
        ASSERT_TRUE(StartBrowser(2));
    }
    void TearDown() override {
        StopBrowser();
        home.reset();
    }
    std::unique_ptr<TestHome> home;
    std::shared_ptr<ScriptedScanners> scanners;
};

TEST_F(EngineBackEnd, DeviceTypeChoosesWhichScannersAreListed) {
    for (int type : {1, 2, 3}) {
        ScanEngine engine;
        ASSERT_TRUE(engine.SetImageCaptureDeviceType(type));
        ASSERT_TRUE(engine.OpenSourceManager()) << engine.m_nErrorCode;
        ASSERT_NE(MacScannerOf(&engine), nullptr);
        EXPECT_EQ(engine.m_nSourceCount, type == 3 ? 2 : 1) << type;
        EXPECT_STREQ(reinterpret_cast<const char*>(engine.m_SourceList[0].ProductName), "Scripted local");
        EXPECT_TRUE(engine.CloseSourceManager());
    }
}

TEST_F(EngineBackEnd, ScanReachesTheEngine) {
    ScanEngine engine;
    ASSERT_TRUE(engine.SetImageCaptureDeviceType(1));
    ASSERT_TRUE(engine.OpenSourceManager());
    NSMacScanner* scanner = MacScannerOf(&engine);
    ASSERT_NE(scanner, nullptr);
    scanner->SelectSourceByIndex(0);
    ASSERT_TRUE(scanner->OpenSource());
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 274 0 "); }));
    // The capability path of the session reaches the unit.
    EXPECT_TRUE(engine.m_pScanner->SetResolution(150));
    EXPECT_EQ(engine.m_pScanner->GetResolution(), 200);
    NSMacScanSettings settings;
    settings.xResolution = settings.yResolution = 100;
    settings.pixelType = 2;
    scanner->setSettings(settings);
    ASSERT_TRUE(scanner->AcquireImage());
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }));
    EXPECT_TRUE(engine.Has("Bitmap"));
    EXPECT_EQ(engine.m_ImageInfo.imageWidth, 200);
    EXPECT_EQ(engine.m_ImageInfo.imageLength, 100);
    EXPECT_EQ(engine.m_ImageInfo.xResolution, 100);
    EXPECT_EQ(engine.m_ImageInfo.pixelType, 2);
    EXPECT_EQ(engine.m_ImageInfo.bitsPerPixel, 8);
    EXPECT_EQ(engine.m_nTransferState.load(), 1);
    EXPECT_EQ(home->ScanFilesLeft(), 0);

    // Removed while idle: the open source is told it went.
    scanners->Unplug("local");
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 274 -2129 source was removed"); }));
}

TEST_F(EngineBackEnd, RemovalDuringAScanStoresTheRemovalError) {
    scanners->Unplug("local");
    ScannerScript s = Script("local", false);
    s.units = {ScriptedScanners::Unit(kv::scanner::kUnitDocumentFeeder, {100}, {25.4, 25.4})};
    s.removeAfterPage = 2;
    scanners->Plug(s);
    ASSERT_TRUE(PumpUntil([&] {
        auto all = gScannerBrowser->getAllScanner();
        return all.size() == 2 && all.back().get() == scanners->Device("local");
    }));
    ScanEngine engine;
    ASSERT_TRUE(engine.SetImageCaptureDeviceType(1));
    ASSERT_TRUE(engine.OpenSourceManager());
    NSMacScanner* scanner = MacScannerOf(&engine);
    ASSERT_TRUE(scanner->OpenSource());
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 274 0 "); }));
    ASSERT_TRUE(scanner->AcquireImage());
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }));
    EXPECT_EQ(std::count(engine.journal.begin(), engine.journal.end(), "Bitmap"), 2);
    EXPECT_TRUE(engine.Has("TransferError"));
    EXPECT_EQ(engine.m_nErrorCode, -2129);
    char text[1024];
    engine.m_TwainError.GetErrorString(text, -2129, 0);
    EXPECT_STREQ(text, "source was removed");
}

// The engine's own path to an open scanner: the device type, the manager, the source, and the
// open's answer.
::testing::AssertionResult OpenThroughTheEngine(ScanEngine& engine) {
    if (!engine.SetImageCaptureDeviceType(1) || !engine.OpenSourceManager() || !engine.OpenSource())
        return ::testing::AssertionFailure() << "refused, " << engine.m_nErrorCode;
    if (!PumpUntil([&] { return engine.Has("Notify 274 0 "); }))
        return ::testing::AssertionFailure() << ::testing::PrintToString(engine.journal);
    return ::testing::AssertionSuccess();
}

// An enabled scanner starts no second scan: the second enable says so instead of answering
// true for a scan that never comes, and the disable that follows reports its own success.
TEST_F(EngineBackEnd, ASecondEnableWithoutADisableIsRefused) {
    ScanEngine engine;
    ASSERT_TRUE(OpenThroughTheEngine(engine));
    ASSERT_TRUE(engine.EnableSource()) << engine.m_nErrorCode;
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }));
    engine.journal.clear();
    EXPECT_FALSE(engine.EnableSource());
    EXPECT_EQ(engine.m_nErrorCode, -1004);
    PumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(engine.journal.empty()) << ::testing::PrintToString(engine.journal);
    EXPECT_TRUE(engine.DisableSource());
    EXPECT_EQ(engine.m_nErrorCode, 0);
    ASSERT_TRUE(engine.EnableSource()) << engine.m_nErrorCode;
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }));
    EXPECT_TRUE(engine.Has("Bitmap"));
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// A feeder size is taken only when it names a paper size (or none, or the largest): any
// other number is refused as a bad value and the size set before stays.
TEST_F(EngineBackEnd, SupportedSizesWithoutAnAreaAreRefused) {
    ScanEngine engine;
    ASSERT_TRUE(OpenThroughTheEngine(engine));
    struct Case {
        double value;
        bool accepted;
        int16_t stored;
    };
    for (Case c : {Case{11, true, 11}, Case{8, false, 11}, Case{55, false, 11}, Case{53, true, 53},
                   Case{-2, false, 53}, Case{70000, false, 53}, Case{0, true, 0}, Case{54, true, 54},
                   Case{-1, true, -1}}) {
        ASSERT_TRUE(engine.CapSetName(0x1122) && engine.CapSetType(TWON_ONEVALUE));
        engine.m_dValue = c.value;
        EXPECT_EQ(engine.CapSet(), c.accepted) << c.value;
        EXPECT_EQ(engine.m_nErrorCode, c.accepted ? 0 : -1010) << c.value;
        EXPECT_EQ(engine.m_ScanSettings.m_nPageSize, c.stored) << c.value;
    }
}

// What the worker's engine does with the notifications: a waiting task of the same identifier
// takes the code as the engine's error and completes, successfully when the code is 0.
class WorkerDouble : public ScanEngine {
public:
    void OnDeviceNotify(int identifier, int code, const char* text) override {
        ScanEngine::OnDeviceNotify(identifier, code, text);
        if (identifier != pendingTask) return;
        SetErrorCode(code);
        completed.push_back(code == 0);
        pendingTask = -1;
    }
    int pendingTask = -1;
    std::vector<bool> completed;
};

TEST_F(EngineBackEnd, OpenCompletesTheWaitingTaskOnlyWhenAnswered) {
    scanners->SetOpenError("local", "The device is busy.");
    WorkerDouble engine;
    ASSERT_TRUE(engine.SetImageCaptureDeviceType(1));
    ASSERT_TRUE(engine.OpenSourceManager());
    NSMacScanner* scanner = MacScannerOf(&engine);
    engine.pendingTask = 274;
    ASSERT_TRUE(scanner->OpenSource());
    EXPECT_TRUE(engine.completed.empty());
    ASSERT_TRUE(PumpUntil([&] { return !engine.completed.empty(); }));
    EXPECT_EQ(engine.completed, std::vector<bool>{false});
    EXPECT_EQ(engine.m_nErrorCode, -2129);

    scanners->SetOpenError("local", "");
    engine.pendingTask = 274;
    ASSERT_TRUE(scanner->OpenSource());
    ASSERT_TRUE(PumpUntil([&] { return engine.completed.size() == 2; }));
    EXPECT_TRUE(engine.completed[1]);
    EXPECT_EQ(engine.m_nErrorCode, 0);

    // A unit selection asked by a capability set answers the waiting CapSet.
    engine.pendingTask = 280;
    ASSERT_TRUE(engine.m_pScanner->SetFeederEnabled(false));
    EXPECT_EQ(engine.completed.size(), 3u); // the flatbed is selected already: answered at once
    engine.pendingTask = 275;
    ASSERT_TRUE(engine.m_pScanner->OpenCloseSession(true));
    ASSERT_TRUE(PumpUntil([&] { return engine.completed.size() == 4; }));
    EXPECT_TRUE(engine.completed[3]);
}

} // namespace
