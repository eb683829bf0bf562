// The camera operations with the test-pattern cameras, and the picture properties of a TWAIN
// source that cannot be read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Broker/Broker.h"
#include "platform/camera/TestPatternCameras.h"
#include "platform/runloop/MainThreadTest.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/BrowserAddOn/FacadeTestEngine.h"

namespace {

class FacadeWebcam : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(kv::camera::kTestCamerasVariable); }
    void Cameras(const char* list) { setenv(kv::camera::kTestCamerasVariable, list, 1); }

    // The list text handed back, checked to go out with the error code kept.
    template <class Call>
    std::string List(Call call) {
        void* out = nullptr;
        std::size_t before = engine.handBacks.size();
        call(&out);
        if (engine.handBacks.size() == before + 1) {
            EXPECT_EQ(engine.handBacks.back().clear, 0);
        }
        return TakeText(out);
    }
    std::string Sources() {
        return List([&](void** out) { engine.GetWebcamSourceList(out, 0); });
    }

    FacadeEngine engine;
};

WebCamManager::SString32 Text32(const char* text) {
    WebCamManager::SString32 entry{};
    std::snprintf(entry.szText, sizeof entry.szText, "%s", text);
    return entry;
}

} // namespace

TEST_F(FacadeWebcam, SourceListNamesTheCurrentCameraLast) {
    struct Case {
        const char* cameras;
        const char* select;
        const char* expected;
    };
    const Case cases[] = {
        {"Front Camera;Desk Cam", "desk cam", R"("Front Camera", "Desk Cam", "Desk Cam")"},
        {"Front Camera;Desk Cam", nullptr, R"("Front Camera", "Desk Cam", "Front Camera")"},
        {"Front Camera;Desk Cam", "1", R"("Front Camera", "Desk Cam", "Desk Cam")"},
        {"Solo", nullptr, R"("Solo", "Solo")"},
        // A name is written as a JSON string, since the reply carries the text as it stands.
        {"Cam \"A\\B\"", nullptr, R"("Cam \"A\\B\"", "Cam \"A\\B\"")"},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        Cameras(c.cameras);
        engine.m_WebCamManager.CloseWebCam();
        engine.m_WebCamManager.CloseSourceManager();
        if (c.select) {
            EXPECT_TRUE(engine.SelectWebcam(c.select)) << engine.m_nErrorCode;
        }
        EXPECT_EQ(Sources(), c.expected);
    }
}

TEST_F(FacadeWebcam, ASelectionThatFailsCopiesTheCameraError) {
    Cameras("Front Camera");
    EXPECT_FALSE(engine.SelectWebcam("No Such Camera"));
    EXPECT_EQ(engine.m_nErrorCode, engine.m_WebCamManager.m_nErrorCode);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

TEST_F(FacadeWebcam, FormatListsTakeTheSameFormWithBareFrameRates) {
    Cameras("Front Camera");
    WebCamManager& m = engine.m_WebCamManager;
    ASSERT_TRUE(engine.SelectWebcam("Front Camera"));
    m.m_aryResolutions.Add(Text32("640x480"));
    m.m_aryResolutions.Add(Text32("1280x720"));
    m.m_szCurResolution = Text32("1280x720");
    m.m_aryMediaTypes.Add(Text32("YUY2"));
    m.m_szCurMediaType = Text32("YUY2");
    m.m_aryFrameRates.Add(15);
    m.m_aryFrameRates.Add(30);
    m.m_nCurFrameRate = 30;
    EXPECT_EQ(List([&](void** out) { engine.GetResolution(out, 0); }), R"("640x480", "1280x720", "1280x720")");
    EXPECT_EQ(List([&](void** out) { engine.GetMediaType(out, 0); }), R"("YUY2", "YUY2")");
    EXPECT_EQ(List([&](void** out) { engine.GetFrameRate(out, 0); }), "15, 30, 30");
    EXPECT_EQ(engine.m_nErrorCode, 0);
}

TEST_F(FacadeWebcam, EmptyListsWithoutACamera) {
    Cameras("");
    EXPECT_EQ(List([&](void** out) { engine.GetFrameRate(out, 0); }), "");
    // No frame rates: the camera's error travels with the empty text.
    EXPECT_EQ(engine.m_nErrorCode, -2406);
    EXPECT_EQ(List([&](void** out) { engine.GetResolution(out, 0); }), "");
    EXPECT_EQ(List([&](void** out) { engine.GetMediaType(out, 0); }), "");
    EXPECT_EQ(engine.m_nErrorCode, 0);
}

TEST_F(FacadeWebcam, CaptureAnswersTrueAndTheErrorComesFromTheCamera) {
    Cameras("Broken|fail");
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_TRUE(engine.CaptureImage(0, nullptr));
    });
    int code = 0;
    char* text = nullptr;
    ASSERT_NE(engine.m_WebCamManager.m_nErrorCode, 0);
    ASSERT_NE(engine.m_WebCamManager.GetErrStr(), nullptr);
    std::string expected = engine.m_WebCamManager.GetErrStr();
    engine.GetWebcamError(&code, &text);
    EXPECT_EQ(code, engine.m_WebCamManager.m_nErrorCode);
    EXPECT_EQ(TakeText(text), expected);
    EXPECT_EQ(engine.handBacks.back().clear, 1);
}

TEST_F(FacadeWebcam, CaptureOfAWorkingCameraAddsTheFrame) {
    Cameras("Front Camera");
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_TRUE(engine.CaptureImage(0, nullptr));
    });
    EXPECT_EQ(engine.GetHowManyImages(), 1);
    EXPECT_TRUE(engine.m_pBroker->m_bWebcam);
}

TEST_F(FacadeWebcam, WebcamErrorFallsBackToTheEngine) {
    Cameras("Front Camera");
    engine.m_WebCamManager.m_nErrorCode = 0;
    engine.m_nErrorCode = -1033;
    int code = 0;
    char* text = nullptr;
    engine.GetWebcamError(&code, &text);
    EXPECT_EQ(code, -1033);
    EXPECT_EQ(TakeText(text), "Invalid index.");
    // The manager's own code stays when it has one but no text.
    engine.m_WebCamManager.m_nErrorCode = -2406;
    engine.m_nErrorCode = -1033;
    engine.GetWebcamError(&code, nullptr);
    EXPECT_EQ(code, -2406);
}

TEST_F(FacadeWebcam, RotateModeAnswersFalseWithoutClearingFirst) {
    Cameras("Front Camera");
    ASSERT_TRUE(engine.SelectWebcam("Front Camera"));
    engine.m_nErrorCode = -1034;
    EXPECT_FALSE(engine.SetVideoRotateMode(90));
    // The working camera's code, 0, is copied.
    EXPECT_EQ(engine.m_nErrorCode, 0);
    Cameras("");
    engine.m_WebCamManager.CloseSourceManager();
    engine.m_WebCamManager.CloseWebCam();
    EXPECT_FALSE(engine.SetVideoRotateMode(90));
    EXPECT_EQ(engine.m_nErrorCode, -2406);
}

TEST_F(FacadeWebcam, CameraStopAndPropertyStubs) {
    Cameras("Front Camera");
    ASSERT_TRUE(engine.SelectWebcam("Front Camera"));
    EXPECT_TRUE(engine.CloseSource(1));
    EXPECT_FALSE(engine.m_WebCamManager.m_pWebcam);
    EXPECT_FALSE(engine.CloseSource(2));
    EXPECT_EQ(engine.m_nErrorCode, -1034);

    void* out = nullptr;
    std::size_t before = engine.handBacks.size();
    engine.GetWebcamVideoPropertySetting(0, &out, 0);
    engine.GetWebcamVideoPropertyMoreSetting(0, &out, 0);
    engine.GetWebcamCameraControlSetting(0, &out, 0);
    engine.GetWebcamCameraControlMoreSetting(0, &out, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine.handBacks.size(), before);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_TRUE(engine.SetWebcamVideoPropertySetting(0, 1, false));
    EXPECT_TRUE(engine.SetWebcamCameraControlPropertySetting(0, 1, true));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

TEST_F(FacadeWebcam, AutoBrightnessIsZeroWhenTheSourceCannotBeRead) {
    kvtwain::SetScenario({});
    signed char on = 1;
    engine.GetIfAutoBrightness(&on);
    EXPECT_EQ(on, 0);
    // The query's error stays: no source is open.
    EXPECT_NE(engine.m_nErrorCode, 0);
    float brightness = 0;
    EXPECT_FALSE(engine.GetBrightness(&brightness));
    EXPECT_FALSE(engine.SetContrast(10));
}
