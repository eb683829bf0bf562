// The facade object in one process: its starting state, the identity the data source manager
// sees, the string hand-back, the TWAIN source operations against our virtual scanner, the
// state-copy entry points and the viewer refresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Broker/Broker.h"
#include "Pub/MemBuffer.h"
#include "platform/runloop/RunLoop.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/BrowserAddOn/FacadeTestEngine.h"
#include "tests/TWAINBase/SessionTestSupport.h"
#include "tests/common/TestSupport.h"

namespace {

class Facade : public ::testing::Test {
protected:
    void SetUp() override { setenv("KV_TWAIN_DEFAULT_SOURCE", (folder_ / "default-source").c_str(), 1); }
    void TearDown() override {
        kv::runloop::RunFor(0.0);
        unsetenv("KV_TWAIN_DEFAULT_SOURCE");
    }

    SessionTempFolder folder_;
};

std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The offset of the header's webcam byte: where a header written with the byte set differs.
std::size_t WebcamByteOffset(CBroker& broker) {
    CMemBuffer plain(4096), webcam(4096);
    EXPECT_TRUE(broker.WriteCopyHeader(&plain, 0, 0));
    EXPECT_TRUE(broker.WriteCopyHeader(&webcam, 0, 1));
    std::size_t size = plain.GetLength();
    std::vector<unsigned char> a(size), b(size);
    plain.Seek(0, 0);
    webcam.Seek(0, 0);
    plain.Read(a.data(), static_cast<unsigned>(size));
    webcam.Read(b.data(), static_cast<unsigned>(size));
    for (std::size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return i;
    ADD_FAILURE() << "the webcam byte changes nothing";
    return 0;
}

} // namespace

TEST_F(Facade, StartsInItsInitialState) {
    FacadeEngine e;
    EXPECT_EQ(e.m_nCurOperation, 0);
    EXPECT_EQ(Field(e.m_AppId.Version.Info, sizeof e.m_AppId.Version.Info), "13, 2, 0, 1023");
    EXPECT_EQ(Field(e.m_AppId.Manufacturer, sizeof e.m_AppId.Manufacturer), "Kovrane Corporation");
    EXPECT_EQ(Field(e.m_AppId.ProductFamily, sizeof e.m_AppId.ProductFamily), "Arvo Brevanta");
    EXPECT_EQ(Field(e.m_AppId.ProductName, sizeof e.m_AppId.ProductName), "Arvo Brevanta 13.2");
    EXPECT_EQ(e.m_nTIFFCompression, 0);
    EXPECT_EQ(e.m_nPDFCompression, 0);
    EXPECT_EQ(e.m_nBlankImageThreshold, 128);
    EXPECT_FLOAT_EQ(e.m_fBlankImageMaxStdDev, 1.0f);
    EXPECT_EQ(e.m_bHoldViewerUpdate, 0);
    EXPECT_EQ(e.m_crBackgroundFillColor, 0x00FFFFFFu);
    ASSERT_NE(e.m_hRemoteFileName, nullptr);
    EXPECT_EQ(GlobalSize(e.m_hRemoteFileName), 11u);
    EXPECT_EQ(std::memcmp(e.m_hRemoteFileName, "RemoteFile", 11), 0);
    EXPECT_EQ(e.m_hSelectedImagesData, nullptr);
    EXPECT_EQ(e.m_nSelectedImagesDataSize, 0u);
    EXPECT_EQ(e.m_nSelectedImagesDataType, -1);
    EXPECT_EQ(e.m_dBlankImageCurrentStdDev, 0);
    EXPECT_EQ(e.m_hWnd, nullptr);
    tagLOGFONT zero{};
    EXPECT_EQ(std::memcmp(&e.m_TextFont, &zero, sizeof zero), 0);
    EXPECT_EQ(e.m_pBroker->m_pTwainBase, &e);
    EXPECT_EQ(e.m_pBroker->m_hWnd, nullptr);
    EXPECT_EQ(e.GetOpenSourceTimeout(), -1);
    EXPECT_EQ(e.m_nAddOnType, BrowserAddOnService);
    EXPECT_EQ(e.GetBrowserType(), 0);
}

TEST_F(Facade, PresentsItsIdentityWhenTheManagerOpens) {
    kvtwain::SetScenario({});
    FacadeEngine e;
    ASSERT_TRUE(e.OpenSourceManager()) << e.m_nErrorCode;
    bool seen = false;
    for (const auto& entry : kvtwain::Journal()) {
        if (entry.dat != DAT_PARENT || entry.msg != MSG_OPENDSM) continue;
        seen = true;
        const TW_IDENTITY& app = entry.application;
        EXPECT_EQ(Field(app.Version.Info, sizeof app.Version.Info), "13, 2, 0, 1023");
        EXPECT_EQ(Field(app.Manufacturer, sizeof app.Manufacturer), "Kovrane Corporation");
        EXPECT_EQ(Field(app.ProductFamily, sizeof app.ProductFamily), "Arvo Brevanta");
        EXPECT_EQ(Field(app.ProductName, sizeof app.ProductName), "Arvo Brevanta 13.2");
        EXPECT_EQ(app.ProtocolMajor, 1);
        EXPECT_EQ(app.ProtocolMinor, 9);
        EXPECT_EQ(app.SupportedGroups, static_cast<TW_UINT32>(DG_CONTROL | DG_IMAGE));
    }
    EXPECT_TRUE(seen);
}

TEST_F(Facade, BareFacadeHandsNoTextBack) {
    kvtwain::SetScenario({});
    CBrowserAddOnBase bare(nullptr, BrowserAddOnWorker);
    void* out = nullptr;
    bare.GetCurrentSourceName(&out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bare.SetString("text", 1), nullptr);
    EXPECT_EQ(bare.m_nAddOnType, BrowserAddOnWorker);
}

TEST_F(Facade, HandsNamesBackWithTheClearingFlag) {
    kvtwain::Scenario scenario;
    scenario.sources = {{"Maker", "Family", "First Scanner"}, {"Maker", "Family", "Second Scanner"}};
    kvtwain::SetScenario(scenario);
    FacadeEngine e;
    void* out = nullptr;
    e.GetCurrentSourceName(&out);
    EXPECT_EQ(TakeText(out), "");
    ASSERT_EQ(e.handBacks.size(), 1u);
    EXPECT_EQ(e.handBacks[0].clear, 1);

    out = nullptr;
    e.GetDefaultSourceName(&out);
    EXPECT_EQ(TakeText(out), "First Scanner");
    EXPECT_EQ(e.handBacks.back().clear, 1);

    ASSERT_TRUE(e.SelectSourceByIndex(1)) << e.m_nErrorCode;
    out = nullptr;
    e.GetCurrentSourceName(&out);
    EXPECT_EQ(TakeText(out), "Second Scanner");

    // A null out pointer hands nothing back and leaks nothing.
    std::size_t before = e.handBacks.size();
    e.GetCurrentSourceName(nullptr);
    ASSERT_EQ(e.handBacks.size(), before + 1);
    EXPECT_FALSE(e.handBacks.back().hadOut);

    // The public form reaches the same hand-back.
    char* text = nullptr;
    char name[] = "plain";
    e.m_nErrorCode = -1034;
    e.GetString(&text, name, 1);
    EXPECT_EQ(e.m_nErrorCode, 0);
    EXPECT_EQ(TakeText(text), "plain");
}

TEST_F(Facade, CountsSourcesAndAnswersTrueForNone) {
    short count = 7;
    {
        kvtwain::Scenario none;
        none.sources.clear();
        kvtwain::SetScenario(none);
        FacadeEngine e;
        e.m_nErrorCode = -1034;
        EXPECT_TRUE(e.GetSourceCount(&count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(e.m_nErrorCode, 0);
    }
    kvtwain::SetScenario({});
    FacadeEngine one;
    EXPECT_TRUE(one.GetSourceCount(&count)) << one.m_nErrorCode;
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(one.GetSourceCount(nullptr));
    EXPECT_EQ(one.m_nErrorCode, -1034);
}

TEST_F(Facade, FailedEnableKeepsItsErrorAndClosesTheSource) {
    kvtwain::Scenario scenario;
    kvtwain::Fault fault;
    fault.dg = DG_CONTROL;
    fault.dat = DAT_USERINTERFACE;
    fault.msg = MSG_ENABLEDS;
    fault.cc = TWCC_SEQERROR;
    fault.times = -1;
    scenario.faults = {fault};
    kvtwain::SetScenario(scenario);
    const std::string name = scenario.sources[0].productName;

    FacadeEngine e;
    ASSERT_TRUE(e.OpenSourceManager());
    ASSERT_TRUE(e.SelectSourceByIndex(0));
    ASSERT_TRUE(e.OpenSource()) << e.m_nErrorCode;
    EXPECT_EQ(kvtwain::SourceState(name), 4);
    EXPECT_FALSE(e.EnableSource());
    // The session's code for the refused enable, not the successful close's 0.
    EXPECT_EQ(e.m_nErrorCode, -(1000 + TWCC_SEQERROR));
    EXPECT_EQ(kvtwain::SourceState(name), 0);
    EXPECT_EQ(e.m_bSourceOpen, 0);
}

TEST_F(Facade, ShowUISettingAndTimeout) {
    FacadeEngine e;
    e.SetIfShowUI(2);
    signed char shown = 0;
    e.GetIfShowUI(&shown);
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(e.m_bIfShowUI, 2);
    EXPECT_FALSE(e.m_WebCamManager.m_bShowUI);
    e.SetIfShowUI(1);
    EXPECT_TRUE(e.m_WebCamManager.m_bShowUI);

    EXPECT_TRUE(e.SetOpenSourceTimeout(15000));
    e.m_nErrorCode = -1034;
    EXPECT_EQ(e.GetOpenSourceTimeout(), 15000);
    EXPECT_EQ(e.m_nErrorCode, -1034);
}

TEST_F(Facade, WindowReachesTheReadersAndTheCamera) {
    FacadeEngine e;
    auto* window = reinterpret_cast<HWND__*>(0x1234);
    e.m_nErrorCode = -1034;
    e.SetHWnd(window);
    EXPECT_EQ(e.m_hWnd, window);
    EXPECT_EQ(e.m_WebCamManager.m_hAddOnWnd, static_cast<void*>(window));
    EXPECT_EQ(e.m_nErrorCode, -1034);
    e.SetTWAINWindowHandle(window, reinterpret_cast<void*>(0x99));
    EXPECT_EQ(e.GetTwainWnd(), static_cast<void*>(window));
}

TEST_F(Facade, StateCopyRefusesWebcamBodies) {
    FacadeEngine service(BrowserAddOnService);
    FacadeEngine worker(BrowserAddOnWorker);
    service.m_nTransferMode = 1;
    void* block = service.SaveTwainBaseforServer();
    ASSERT_NE(block, nullptr);
    unsigned size = static_cast<unsigned>(GlobalSize(block));
    std::size_t webcamAt = WebcamByteOffset(*service.m_pBroker);

    auto* bytes = static_cast<unsigned char*>(block);
    bytes[webcamAt] = 1;
    EXPECT_TRUE(CheckIfWebcam(block, size));
    worker.m_nTransferMode = 2;
    worker.m_nErrorCode = -1034;
    EXPECT_FALSE(worker.LoadTwainBaseforServer(block, size));
    EXPECT_EQ(worker.m_nTransferMode, 2);
    EXPECT_FALSE(worker.m_pBroker->m_bWebcam);
    bytes[webcamAt] = 0;
    EXPECT_TRUE(worker.LoadTwainBaseforServer(block, size));
    EXPECT_EQ(worker.m_nTransferMode, 1);
    GlobalFree(block);

    // A webcam transfer's state has no body here; a TWAIN answer clears the flag it left.
    worker.m_pBroker->m_bWebcam = true;
    EXPECT_EQ(worker.SaveTwainBaseforClient(5), nullptr);
    worker.m_pBroker->m_bWebcam = false;
    block = worker.SaveTwainBaseforClient(5);
    ASSERT_NE(block, nullptr);
    size = static_cast<unsigned>(GlobalSize(block));
    service.m_pBroker->m_bWebcam = true;
    EXPECT_TRUE(service.LoadTwainBaseforClient(block, size));
    EXPECT_FALSE(service.m_pBroker->m_bWebcam);
    static_cast<unsigned char*>(block)[webcamAt] = 1;
    service.m_nTransferMode = 0;
    EXPECT_FALSE(service.LoadTwainBaseforClient(block, size));
    EXPECT_EQ(service.m_nTransferMode, 0);
    GlobalFree(block);
}

TEST_F(Facade, ViewerRefreshesOncePerLoadNotPerPage) {
    std::string tiff = kvtest::TempPath("three.tif");
    auto made = kvtest::Shell("timeout 30 convert -size 24x16 xc:red xc:green xc:blue " + tiff);
    ASSERT_EQ(made.status, 0) << made.out;

    FacadeEngine e;
    ASSERT_TRUE(e.LoadImage(tiff.c_str(), 2)) << e.m_nErrorCode;
    EXPECT_EQ(e.GetHowManyImages(), 3);
    EXPECT_EQ(e.viewerRefreshes, 1);
    EXPECT_GE(e.bitmapChanges, 3);

    // Outside a load every change refreshes, unless the hold is set.
    e.viewerRefreshes = 0;
    EXPECT_TRUE(e.RemoveImage(0));
    EXPECT_EQ(e.viewerRefreshes, 1);
    e.m_bHoldViewerUpdate = 1;
    EXPECT_TRUE(e.RemoveImage(0));
    EXPECT_EQ(e.viewerRefreshes, 1);
}
