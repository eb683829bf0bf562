#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "Broker/Broker.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/TwainCallback.h"
#include "platform/runloop/MainThreadTest.h"
#include "tests/TWAINBase/EngineDoubles.h"
#include "tests/TWAINBase/SessionTestSupport.h"

namespace {

int TwainCount() {
    CAutoWriteLockT<CReaderWriterLock> guard(&g_callbackLock);
    return g_iICDTTwainRef;
}

int NativeCount() {
    CAutoWriteLockT<CReaderWriterLock> guard(&g_callbackLock);
    return g_iICDTNativeRef;
}

std::shared_ptr<TwainCallback> CurrentCallback() {
    CAutoWriteLockT<CReaderWriterLock> guard(&g_callbackLock);
    return g_twainCallback;
}

std::unique_ptr<CTwainBase> MakeEngine(int type) {
    auto engine = std::make_unique<CTwainBase>();
    EXPECT_TRUE(engine->SetImageCaptureDeviceType(type));
    return engine;
}

class Admission : public ::testing::Test {
protected:
    void SetUp() override { SetScannerBackEndFactory(&MakeFakeScanner); }
    void TearDown() override {
        SetScannerBackEndFactory(nullptr);
        EXPECT_EQ(TwainCount(), 0);
        EXPECT_EQ(NativeCount(), 0);
        EXPECT_EQ(CurrentCallback(), nullptr);
    }
};

} // namespace

TEST(TwainSession, ErrorSetterMapsSmallPositiveCodes) {
    CTwainBase engine;
    const struct {
        long given;
        int32_t stored;
    } cases[] = {{1, -1001}, {4, -1004}, {32767, -33767}, {32768, 32768}, {0, 0}, {-2128, -2128}, {-1, -1},
                 {70000, 70000}};
    for (const auto& c : cases) {
        engine.SetErrorCode(c.given);
        EXPECT_EQ(engine.m_nErrorCode, c.stored) << c.given;
    }
}

TEST(TwainSession, ConstructionGivesTheInitialState) {
    auto engine = std::make_unique<CTwainBase>();
    const TW_IDENTITY& app = engine->m_AppId;
    EXPECT_EQ(app.Id, 0u);
    EXPECT_EQ(app.Version.MajorNum, 2);
    EXPECT_EQ(app.Version.MinorNum, 1);
    EXPECT_EQ(app.Version.Language, 13);
    EXPECT_EQ(app.Version.Country, 1);
    EXPECT_STREQ(app.Version.Info, "Arvo Brevanta 13.2");
    EXPECT_EQ(app.ProtocolMajor, 1);
    EXPECT_EQ(app.ProtocolMinor, 9);
    EXPECT_EQ(app.SupportedGroups, 3u);
    EXPECT_STREQ(app.Manufacturer, "Kovrane Corporation");
    EXPECT_STREQ(app.ProductFamily, "ArvoTWain");
    EXPECT_STREQ(app.ProductName, "Arvo Brevanta");
    EXPECT_EQ(engine->m_SourceId.Id, 0u);
    EXPECT_EQ(engine->m_nSourceIndex, -1);
    EXPECT_EQ(engine->m_nAcquireEventFire, -1);
    EXPECT_EQ(engine->m_nTransferState.load(), 1);
    EXPECT_EQ(engine->m_nTransferMode, 0);
    EXPECT_EQ(engine->m_nItemType, TWTY_FIX32);
    EXPECT_EQ(engine->m_nPendingXfers, -1);
    EXPECT_EQ(engine->m_bIfShowUI, 1);
    EXPECT_EQ(engine->m_bIfModalUI, 1);
    EXPECT_EQ(engine->m_bDriverTypeChangeable, 1);
    // The default file-transfer target lives in the user's own data folder, not a shared one.
    EXPECT_TRUE(std::string(engine->m_SetupFileXfer.FileName).ends_with("/ArvoTwain.jpg"));
    EXPECT_EQ(std::string(engine->m_SetupFileXfer.FileName).rfind("/Users/Shared", 0), std::string::npos);
    EXPECT_EQ(engine->m_SetupFileXfer.Format, TWFF_JFIF);
    EXPECT_EQ(engine->m_ScanSettings.m_fXResolution, -1.0f);
    EXPECT_EQ(engine->m_ScanSettings.m_nPixelType, -1);
    EXPECT_EQ(engine->m_ScanSettings.m_nReserved4, -1);
    EXPECT_EQ(engine->m_ScanSettings.m_bFeederEnabled, 0);
    ASSERT_NE(engine->m_pBroker, nullptr);
    EXPECT_EQ(engine->m_pBroker->m_enumProcessType, BrokerProcessDefault);
}

TEST(TwainSession, FirstEngineOfAProcessWritesTheVersionLineOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A process of its own, so that no engine was made in it before.
    EXPECT_EXIT(
        {
            int found = 0;
            bool switchKept = false;
            {
                LogCapture log(0);
                {
                    CTwainBase first;
                    CTwainBase second;
                }
                for (const std::string& line : log.Messages())
                    if (line.rfind("Plugin(mac) Version info:", 0) == 0 &&
                        line.find(", Arvo Brevanta 13.2, 13, 2, 0, 1023, x64:0") != std::string::npos)
                        ++found;
                switchKept = g_enumLogLevel == 0;
            }
            std::exit(found == 1 && switchKept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TwainSession, DeviceTypeChangesOnlyWhileAllowed) {
    CTwainBase engine;
    for (int type : {0, 1, 2, 3}) {
        EXPECT_TRUE(engine.SetImageCaptureDeviceType(type));
        EXPECT_EQ(engine.m_nImageCaptureDriverType, type);
    }
    for (int type : {4, -1}) {
        EXPECT_FALSE(engine.SetImageCaptureDeviceType(type));
        EXPECT_EQ(engine.m_nErrorCode, -1034);
        EXPECT_EQ(engine.m_nImageCaptureDriverType, 3);
    }
    engine.m_bSourceManagerOpen = 1;
    EXPECT_FALSE(engine.SetImageCaptureDeviceType(0));
    EXPECT_EQ(engine.m_nErrorCode, -1031);
    engine.m_bSourceManagerOpen = 0;
    engine.m_bDriverTypeChangeable = 0;
    EXPECT_FALSE(engine.SetImageCaptureDeviceType(0));
    EXPECT_EQ(engine.m_nErrorCode, -2128);
}

TEST(TwainSession, LogLevelTakesZeroToTwoAndReachesTheScanner) {
    int saved = g_enumLogLevel;
    CTwainBase engine;
    auto* scanner = new FakeScanner;
    engine.m_pScanner = scanner;
    EXPECT_EQ(engine.SetLogLevel(2), 2);
    EXPECT_EQ(g_enumLogLevel, 2);
    EXPECT_EQ(engine.GetLogLevel(), 2);
    EXPECT_EQ(engine.SetLogLevel(0), 0);
    EXPECT_EQ(g_enumLogLevel, 0);
    engine.SetErrorCode(0);
    EXPECT_EQ(engine.SetLogLevel(3), 0);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(g_enumLogLevel, 0);
    EXPECT_EQ(scanner->calls, (std::vector<std::string>{"setLogLevel 2", "setLogLevel 0"}));
    g_enumLogLevel = saved;
}

TEST(TwainSession, WindowHandlesAreStoredAndTheAddOnWindowComesFirst) {
    CTwainBase engine;
    int window = 0, instance = 0, parent = 0;
    EXPECT_EQ(engine.GetTwainWnd(), nullptr);
    engine.m_hParentWnd = &parent;
    EXPECT_EQ(engine.GetTwainWnd(), &parent);
    engine.SetTWAINWindowHandle(&window, &instance);
    EXPECT_EQ(engine.GetTwainWnd(), &window);
    EXPECT_EQ(engine.m_hParentWnd, &window);
    EXPECT_EQ(engine.m_hInstance, &instance);
}

TEST(TwainSession, CancelMovesOnlyARunningLoopToRequested) {
    LogCapture log;
    CTwainBase engine;
    const struct {
        int32_t before;
        int32_t after;
    } cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}};
    for (const auto& c : cases) {
        engine.m_nTransferState = c.before;
        EXPECT_TRUE(engine.CancelAllPendingXfers());
        EXPECT_EQ(engine.m_nTransferState.load(), c.after) << c.before;
    }
    EXPECT_TRUE(log.Contains("CancelAllPendingXfersAsync: 2")) << log.All();
    EXPECT_FALSE(engine.CancelAllPendingXfersInner());
    auto* scanner = new FakeScanner;
    engine.m_pScanner = scanner;
    EXPECT_TRUE(engine.CancelAllPendingXfersInner());
    EXPECT_TRUE(engine.CancelAllPendingXfers());
    EXPECT_EQ(scanner->calls, (std::vector<std::string>{"cancelScan", "cancelScan"}));
    engine.ResetTransferState();
    EXPECT_EQ(engine.m_nTransferState.load(), 1);
    engine.SetAcquireEventFire(2);
    EXPECT_EQ(engine.m_nAcquireEventFire, 2);
}

// The remote-first rule, as the service-side engine answers it.
TEST(TwainSession, RemoteAnswersDecideTheResult) {
    const struct {
        int answer;
        long workerError;
        bool result;
        int32_t error;
    } cases[] = {
        {1, 0, true, 0},           // carried out elsewhere, successfully
        {1, 4, false, -1004},      // carried out elsewhere, with the worker's error
        {2, 0, false, 77},         // fails at once, the error code untouched
        {0, 0, false, -1031},      // runs here: no open source
        {3, 0, false, -1031},      // asks the broker, which runs it here
    };
    for (const auto& c : cases) {
        RemoteEngine engine;
        engine.answer = c.answer;
        engine.workerError = c.workerError;
        engine.m_nErrorCode = 77;
        EXPECT_EQ(engine.CapGet(), c.result) << c.answer;
        EXPECT_EQ(engine.m_nErrorCode, c.error) << c.answer;
        EXPECT_EQ(engine.asked, std::vector<int>{Plugin::CapGet});
        EXPECT_EQ(engine.flags, std::vector<signed char>{1});
    }
}

TEST(TwainSession, EachOperationOffersItsOwnIdentifier) {
    RemoteEngine engine;
    const struct {
        bool (*run)(CTwainBase&);
        int identifier;
    } cases[] = {
        {[](CTwainBase& e) { return e.CapGet(); }, 279},
        {[](CTwainBase& e) { return e.CapGetCurrent(); }, 277},
        {[](CTwainBase& e) { return e.CapGetDefault(); }, 278},
        {[](CTwainBase& e) { return e.CapGetHelp(); }, 373},
        {[](CTwainBase& e) { return e.CapGetLabel(); }, 374},
        {[](CTwainBase& e) { return e.CapGetLabels(); }, 375},
        {[](CTwainBase& e) { return e.CapSet(); }, 280},
        {[](CTwainBase& e) { return e.CapResetEx(); }, 281},
        {[](CTwainBase& e) { return e.CapIfSupportedEx(); }, 276},
        {[](CTwainBase& e) { return e.SetTransferMode(); }, 130},
        {[](CTwainBase& e) { return e.OpenSourceManager(); }, 266},
        {[](CTwainBase& e) { return e.CloseSourceManager(); }, 267},
        {[](CTwainBase& e) { return e.CloseSource(); }, 275},
        {[](CTwainBase& e) { return e.DisableSource(); }, 269},
    };
    for (const auto& c : cases) {
        engine.asked.clear();
        EXPECT_TRUE(c.run(engine)) << c.identifier;
        EXPECT_EQ(engine.asked, std::vector<int>{c.identifier});
    }
}

TEST(TwainSession, TransferModeFillsTheModelBeforeItIsSentElsewhere) {
    RemoteEngine engine;
    EXPECT_TRUE(engine.SetTransferMode(1));
    // No source open: stored only.
    EXPECT_TRUE(engine.asked.empty());
    EXPECT_EQ(engine.m_nTransferMode, 1);
    engine.m_bSourceOpen = 1;
    EXPECT_TRUE(engine.SetTransferMode(1));
    EXPECT_EQ(engine.asked, std::vector<int>{Plugin::TransferMode});
    EXPECT_EQ(engine.modelCapAtAsk, ICAP_XFERMECH);
    EXPECT_EQ(engine.modelValueAtAsk, 3.0);
    EXPECT_EQ(engine.m_Capability.ConType, TWON_ONEVALUE);
    EXPECT_FALSE(engine.SetTransferMode(2));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

TEST(CapabilityModel, Fix32ConvertsBothWays) {
    const struct {
        double value;
        int16_t whole;
        uint16_t frac;
    } cases[] = {{-1.5, -2, 0x8000}, {1.5, 1, 0x8000}, {0.25, 0, 0x4000}, {0, 0, 0},
                 {-0.25, -1, 0xC000}, {300, 300, 0},  {-32768, -32768, 0}, {1e10, 32767, 0xFFFF}};
    for (const auto& c : cases) {
        TW_FIX32 fix = CTwainBase::FloatToFix32(c.value);
        EXPECT_EQ(fix.Whole, c.whole) << c.value;
        EXPECT_EQ(fix.Frac, c.frac) << c.value;
    }
    EXPECT_EQ(CTwainBase::Fix32ToFloat(TW_FIX32{-2, 0x8000}), -1.5f);
    EXPECT_EQ(CTwainBase::Fix32ToFloat(TW_FIX32{0, 0x4000}), 0.25f);
    EXPECT_EQ(CTwainBase::Fix32ToFloat(TW_FIX32{300, 0}), 300.0f);
}

TEST(CapabilityModel, TypeTableListsEachCapabilityOnce) {
    EXPECT_EQ(CTwainBase::m_nCapsSupported, 118u);
    std::set<uint16_t> seen;
    for (unsigned i = 0; i < CTwainBase::m_nCapsSupported; ++i)
        EXPECT_TRUE(seen.insert(CTwainBase::m_CapsSupported[i].capability).second);
    const struct {
        uint16_t capability;
        int type;
    } cases[] = {{CAP_XFERCOUNT, TWTY_INT16}, {CAP_ALARMVOLUME, TWTY_INT32},  {ICAP_CUSTHALFTONE, TWTY_UINT8},
                 {ICAP_XFERMECH, TWTY_UINT16}, {0x113D, TWTY_UINT32},        {CAP_FEEDERENABLED, TWTY_BOOL},
                 {ICAP_BRIGHTNESS, TWTY_FIX32}, {ICAP_FRAMES, TWTY_FRAME},    {CAP_TIMEDATE, TWTY_STR32},
                 {CAP_AUTHOR, TWTY_STR128},     {CAP_SERIALNUMBER, TWTY_STR255}, {0x8000, -1}};
    for (const auto& c : cases) EXPECT_EQ(CTwainBase::LookupCapabilityType(c.capability), c.type) << c.capability;
    const unsigned sizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 2, 2};
    for (uint16_t type = 0; type < 15; ++type) EXPECT_EQ(CTwainBase::ItemSize(type), sizes[type]) << type;
}

TEST(CapabilityModel, SettersCheckTheirRanges) {
    auto engine = std::make_unique<CTwainBase>();
    for (int count : {0, 1001, -1}) {
        EXPECT_FALSE(engine->CapSetNumItems(count));
        EXPECT_EQ(engine->m_nErrorCode, -1034);
    }
    EXPECT_TRUE(engine->CapSetNumItems(1000));
    EXPECT_EQ(engine->m_ArrayHeader.numItems, 1000);
    EXPECT_EQ(engine->m_EnumHeader.numItems, 1000);
    for (int type : {2, 7, 0xFFFF}) {
        EXPECT_FALSE(engine->CapSetType(type));
        EXPECT_EQ(engine->m_nErrorCode, -1034);
    }
    for (int type : {3, 4, 5, 6}) {
        EXPECT_TRUE(engine->CapSetType(type));
        EXPECT_EQ(engine->m_nErrorCode, 0);
    }
    EXPECT_TRUE(engine->CapSetType(TWON_RANGE));
    EXPECT_EQ(engine->CapGetNumItems(), 0);
    EXPECT_TRUE(engine->CapSetType(TWON_ARRAY));
    engine->m_ArrayHeader.numItems = 1200;
    EXPECT_EQ(engine->CapGetNumItems(), 1000);

    EXPECT_FALSE(engine->CapSetName(ICAP_BRIGHTNESS));
    EXPECT_EQ(engine->m_nErrorCode, -1031);
    engine->m_bSourceOpen = 1;
    EXPECT_TRUE(engine->CapSetName(ICAP_BRIGHTNESS));
    EXPECT_EQ(engine->CapGetName(), ICAP_BRIGHTNESS);
    engine->m_nTransferMode = 2;
    engine->m_nErrorCode = 5;
    EXPECT_FALSE(engine->CapSetName(ICAP_COMPRESSION));
    EXPECT_EQ(engine->m_nErrorCode, 0);
    EXPECT_EQ(engine->CapGetName(), ICAP_BRIGHTNESS);
}

TEST(CapabilityModel, MaskOfZeroIsAlwaysSupported) {
    auto engine = std::make_unique<RemoteEngine>();
    engine->m_bSourceOpen = 1;
    engine->answer = 2;  // the query fails
    EXPECT_TRUE(engine->CapIfSupported(0));
    EXPECT_FALSE(engine->CapIfSupported(TWQC_GET));
    engine->m_bSourceOpen = 0;
    EXPECT_FALSE(engine->CapIfSupported(0));
    EXPECT_EQ(engine->m_nErrorCode, -1031);
}

TEST(CapabilityModel, SecondBackEndServesItsCapabilities) {
    auto engine = std::make_unique<CTwainBase>();
    ASSERT_TRUE(engine->SetImageCaptureDeviceType(ICDT_LOCAL));
    engine->m_bSourceOpen = 1;
    engine->m_Capability.Cap = ICAP_PIXELTYPE;
    EXPECT_FALSE(engine->CapGet());
    EXPECT_EQ(engine->m_nErrorCode, -1001);

    auto* scanner = new FakeScanner;
    engine->m_pScanner = scanner;
    EXPECT_FALSE(engine->CapGet());  // no pixel type chosen yet
    engine->m_dValue = 2;
    EXPECT_TRUE(engine->CapSet());
    EXPECT_EQ(engine->m_ScanSettings.m_nPixelType, 2);
    EXPECT_TRUE(engine->CapGet());
    EXPECT_EQ(engine->m_dValue, 2);
    EXPECT_EQ(engine->m_Capability.ConType, TWON_ONEVALUE);

    engine->m_Capability.Cap = CAP_FEEDERENABLED;
    engine->m_dValue = 1;
    EXPECT_TRUE(engine->CapSet());
    EXPECT_EQ(engine->m_ScanSettings.m_bFeederEnabled, 1);
    engine->m_Capability.Cap = kCapFeedPage;
    engine->m_dValue = 0;
    EXPECT_TRUE(engine->CapSet());
    EXPECT_EQ(engine->m_ScanSettings.m_bAutoFeed, 0);
    engine->m_Capability.Cap = CAP_DUPLEXENABLED;
    engine->m_dValue = 1;
    EXPECT_TRUE(engine->CapSet());
    EXPECT_TRUE(engine->CapGet());
    EXPECT_EQ(engine->m_dValue, 1);
    EXPECT_EQ(engine->m_ScanSettings.m_bDuplexEnabled, 1);

    engine->m_Capability.Cap = ICAP_XRESOLUTION;
    engine->m_dValue = 300;
    EXPECT_TRUE(engine->CapSet());
    EXPECT_EQ(engine->m_ScanSettings.m_fYResolution, 300.0f);
    scanner->resolution = 150;
    EXPECT_TRUE(engine->CapGet());
    EXPECT_EQ(engine->m_dValue, 150);
    EXPECT_EQ(engine->m_ScanSettings.m_fXResolution, 150.0f);

    engine->m_Capability.Cap = ICAP_BRIGHTNESS;
    EXPECT_FALSE(engine->CapGet());
    EXPECT_EQ(engine->m_nErrorCode, -1006);
    EXPECT_FALSE(engine->CapSet());
    EXPECT_EQ(engine->m_nErrorCode, -1006);
    EXPECT_EQ(scanner->calls, (std::vector<std::string>{"setFeederEnabled 1", "setFeederEnabled 0",
                                                        "setDuplexEnabled 1", "setResolution 300"}));
    // No source manager call is made for this back end, and none fails.
    engine->SetErrorCode(5);
    EXPECT_EQ(engine->CallDSMEntry(&engine->m_AppId, nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, nullptr),
              TWRC_SUCCESS);
    EXPECT_EQ(engine->m_nErrorCode, -1005);
}

namespace {

// A back end that answers the open from inside the call, as the scanner layer's main thread may
// when the device opens quickly, before the worker's call has returned.
class AnsweringScanner : public FakeScanner {
public:
    AnsweringScanner(CTwainBase* engine, int code) : engine_(engine), code_(code) {}
    bool OpenSource() override {
        engine_->OnDeviceNotify(274, code_, "");
        return true;
    }

private:
    CTwainBase* engine_;
    int code_;
};

// Keeps the open state that the open's answer is sent with; a refusal marks the source closed,
// as the worker does.
class OpenAnswerEngine : public CTwainBase {
public:
    void OnDeviceNotify(int identifier, int code, const char*) override {
        if (identifier != 274) return;
        openAtAnswer = m_bSourceOpen;
        if (code != 0) m_bSourceOpen = 0;
    }
    int openAtAnswer = -1;
};

}  // namespace

// The answer goes back to the service with the engine's state: an open answered before the call
// returned must already read as open there (otherwise the service skips the settings that follow
// and the scan runs with the scanner's defaults), and a refusal that came first stays.
TEST(TwainSession, AnOpenOfTheSecondBackEndAnsweredBeforeTheCallReturnsKeepsItsAnswer) {
    const struct {
        int code;
        int openAfter;
    } cases[] = {{0, 1}, {-2129, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        OpenAnswerEngine engine;
        ASSERT_TRUE(engine.SetImageCaptureDeviceType(ICDT_LOCAL));
        engine.m_bSourceManagerOpen = 1;
        engine.m_pScanner = new AnsweringScanner(&engine, c.code);
        EXPECT_TRUE(engine.OpenSource());
        EXPECT_EQ(engine.openAtAnswer, 1);
        EXPECT_EQ(engine.m_bSourceOpen, c.openAfter);
    }
    // A back end that makes no request leaves the source closed.
    OpenAnswerEngine engine;
    ASSERT_TRUE(engine.SetImageCaptureDeviceType(ICDT_LOCAL));
    engine.m_bSourceManagerOpen = 1;
    engine.m_pScanner = new FakeScanner;
    EXPECT_FALSE(engine.OpenSource());
    EXPECT_EQ(engine.m_bSourceOpen, 0);
    EXPECT_EQ(engine.openAtAnswer, -1);
}

TEST_F(Admission, TwainIsExclusiveInAProcess) {
    LogCapture log;
    auto first = MakeEngine(ICDT_TWAIN);
    EXPECT_TRUE(first->CanOpenSourceManager());
    EXPECT_EQ(TwainCount(), 1);
    ASSERT_NE(first->m_pTwainCallback, nullptr);
    EXPECT_EQ(CurrentCallback(), first->m_pTwainCallback);
    EXPECT_TRUE(first->m_MainThread.IsValid());
    EXPECT_TRUE(log.Contains("icd type ref 0-0, 0")) << log.All();

    // A later open of the same engine counts nothing again.
    EXPECT_TRUE(first->CanOpenSourceManager());
    EXPECT_EQ(TwainCount(), 1);

    for (int type : {ICDT_TWAIN, ICDT_LOCAL, ICDT_SHARED}) {
        auto other = MakeEngine(type);
        other->SetErrorCode(0);
        EXPECT_FALSE(other->CanOpenSourceManager()) << type;
        EXPECT_EQ(other->m_nErrorCode, -1030);
        EXPECT_EQ(other->m_pTwainCallback, nullptr);
        EXPECT_EQ(other->m_pScanner, nullptr);
    }
    EXPECT_EQ(TwainCount(), 1);
    EXPECT_EQ(NativeCount(), 0);

    first.reset();
    EXPECT_EQ(TwainCount(), 0);
    auto next = MakeEngine(ICDT_TWAIN);
    EXPECT_TRUE(next->CanOpenSourceManager());
    EXPECT_EQ(CurrentCallback(), next->m_pTwainCallback);
}

TEST_F(Admission, SecondBackEndEnginesShareAProcessWithoutTwain) {
    auto local = MakeEngine(ICDT_LOCAL);
    auto shared = MakeEngine(ICDT_SHARED);
    EXPECT_TRUE(local->CanOpenSourceManager());
    FakeScanner* localScanner = g_lastFakeScanner;
    EXPECT_TRUE(shared->CanOpenSourceManager());
    FakeScanner* sharedScanner = g_lastFakeScanner;
    EXPECT_EQ(NativeCount(), 2);
    EXPECT_EQ(TwainCount(), 0);
    EXPECT_EQ(localScanner->calls, (std::vector<std::string>{"setLogLevel " + std::to_string(g_enumLogLevel),
                                                             "setIncludeRemoteDevice 0"}));
    EXPECT_EQ(sharedScanner->calls[1], "setIncludeRemoteDevice 1");

    auto twain = MakeEngine(ICDT_TWAIN);
    EXPECT_FALSE(twain->CanOpenSourceManager());
    EXPECT_EQ(twain->m_nErrorCode, -1030);

    // A later open only passes the log switch on.
    EXPECT_TRUE(local->CanOpenSourceManager());
    EXPECT_EQ(NativeCount(), 2);
    EXPECT_EQ(localScanner->calls.size(), 3u);

    local.reset();
    EXPECT_EQ(NativeCount(), 1);
    EXPECT_FALSE(twain->CanOpenSourceManager());
    shared.reset();
    EXPECT_EQ(NativeCount(), 0);
    EXPECT_TRUE(twain->CanOpenSourceManager());
}

TEST_F(Admission, WithoutTheSecondBackEndItsEnginesAreRefused) {
    SetScannerBackEndFactory(nullptr);
    auto local = MakeEngine(ICDT_LOCAL);
    EXPECT_FALSE(local->CanOpenSourceManager());
    EXPECT_EQ(local->m_nErrorCode, -1001);
    EXPECT_EQ(NativeCount(), 0);
}

// An engine that switched from the second back end to TWAIN holds a callback object that no
// count stands for; its end must not take the process's counts below zero.
TEST_F(Admission, CountsNeverGoBelowZero) {
    auto engine = MakeEngine(ICDT_LOCAL);
    EXPECT_TRUE(engine->CanOpenSourceManager());
    EXPECT_TRUE(engine->SetImageCaptureDeviceType(ICDT_TWAIN));
    EXPECT_TRUE(engine->CanOpenSourceManager());
    ASSERT_NE(engine->m_pTwainCallback, nullptr);
    EXPECT_EQ(TwainCount(), 0);
    engine.reset();
    EXPECT_EQ(TwainCount(), 0);
    EXPECT_EQ(NativeCount(), 0);
    // TWAIN is open to the next engine again.
    auto twain = MakeEngine(ICDT_TWAIN);
    EXPECT_TRUE(twain->CanOpenSourceManager());
}

TEST_F(Admission, AnEngineGoingClearsOnlyItsOwnCallbackObject) {
    auto owner = MakeEngine(ICDT_TWAIN);
    EXPECT_TRUE(owner->CanOpenSourceManager());
    {
        // An engine left with a callback object by an earlier session, no longer current.
        auto earlier = MakeEngine(ICDT_TWAIN);
        earlier->m_pTwainCallback = std::make_shared<TwainCallback>(earlier.get());
    }
    EXPECT_EQ(CurrentCallback(), owner->m_pTwainCallback);
    EXPECT_EQ(TwainCount(), 1);
    auto refused = MakeEngine(ICDT_TWAIN);
    EXPECT_FALSE(refused->CanOpenSourceManager());
}

TEST(TwainSession, RegistrationNeedsACallbackObject) {
    CTwainBase engine;
    EXPECT_EQ(engine.TWRegisterCallback(&CTwainBase::DSMCallback), static_cast<TW_UINT16>(-1030));
    EXPECT_EQ(engine.m_nErrorCode, -1030);
}

TEST(TwainSession, SourceRequestsWithoutACallbackObjectFail) {
    LogCapture log;
    EXPECT_EQ(CTwainBase::DSMCallback(nullptr, nullptr, DG_CONTROL, DAT_NULL, MSG_CLOSEDSREQ, nullptr), TWRC_FAILURE);
    EXPECT_TRUE(log.Contains("DSMCallback, pTwainCallback is null")) << log.All();
}

// The source's requests are posted to the main thread and run there, after the manager's
// callback has returned; a request still queued when its engine goes does nothing.
TEST(TwainSession, CloseRequestRunsOnTheMainThreadAfterTheCallback) {
    SetScannerBackEndFactory(nullptr);
    auto engine = std::make_unique<RecordingEngine>();
    ASSERT_TRUE(engine->CanOpenSourceManager());
    TW_CALLBACK record{};
    record.RefCon = reinterpret_cast<TW_UINTPTR>(engine.get());
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_EQ(CTwainBase::DSMCallback(nullptr, nullptr, DG_CONTROL, DAT_NULL, MSG_CLOSEDSREQ, &record),
                  TWRC_SUCCESS);
    });
    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"UnhookMessage", "UnhookMessage", "OnSourceUIClose"}));
    EXPECT_EQ(engine->offMainThread.load(), 0);

    // Other messages post nothing.
    engine->calls.clear();
    EXPECT_EQ(CTwainBase::DSMCallback(nullptr, nullptr, DG_CONTROL, DAT_NULL, MSG_DEVICEEVENT, &record),
              TWRC_SUCCESS);
    kv::runloop::RunFor(0.0);
    EXPECT_TRUE(engine->calls.empty());

    // Queued, then the engine goes before the main thread gets to it.
    EXPECT_EQ(CTwainBase::DSMCallback(nullptr, nullptr, DG_CONTROL, DAT_NULL, MSG_CLOSEDSOK, nullptr),
              TWRC_SUCCESS);
    engine.reset();
    kv::runloop::RunFor(0.0);
}

// A manager that cannot be reached never answers: the call fails with the general failure,
// and no status request is trusted after it.
TEST(TwainSession, ACallThatRaisedFailsWithGeneralFailure) {
    LogCapture log;
    SessionTempFolder folder;
    std::string savedIni = g_init_file;
    g_init_file = folder / "KSConfiguration.ini";
    {
        std::ofstream ini(g_init_file);
        ini << "[KS]\nTwainDSMPath=" << (folder / "missing-manager.so") << "\n";
    }
    CTwainBase engine;
    engine.m_nErrorCode = 77;
    EXPECT_EQ(engine.CallDSMEntry(&engine.m_AppId, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr),
              TWRC_FAILURE);
    EXPECT_EQ(engine.m_nErrorCode, -1001);
    EXPECT_TRUE(log.Contains("DSM_Entry: DG:1, DAT:4,MSG:769, exception:the data source manager could not be loaded"))
        << log.All();
    g_init_file = savedIni;
}
