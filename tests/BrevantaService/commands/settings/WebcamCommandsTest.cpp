// The webcam commands as a page sends them, with the test-pattern cameras: the raw JSON lists
// in the reply's result, a capture's events acknowledged as a page does and its frame in the
// buffer, and the refusals.
#include <cstdlib>

#include "PageSessionSupport.h"
#include "platform/camera/TestPatternCameras.h"
#include "platform/runloop/MainThreadTest.h"

namespace {

using namespace pagetest;

class WebcamCommands : public PageSession {
protected:
    void TearDown() override {
        PageSession::TearDown();
        unsetenv(kv::camera::kTestCamerasVariable);
    }
    static void Cameras(const char* list) { setenv(kv::camera::kTestCamerasVariable, list, 1); }
    // The reply a page receives by WebSocket, parsed.
    Json::Value Ask(const std::string& name, const std::string& parameters = "") {
        SMessage reply = ReplyTo(Send(name, parameters));
        EXPECT_TRUE(reply.Arrived()) << name;
        EXPECT_TRUE(reply.json.isObject()) << reply.text;
        return reply.json;
    }
    // Waits for the event and, when it waits for the page, acknowledges it with its handle.
    Json::Value Heard(const std::string& name, bool acknowledge) {
        SMessage event = EventNamed(name);
        EXPECT_TRUE(event.Arrived()) << name << " never came; the page received:\n" << Everything();
        if (event.Arrived() && acknowledge) Send(name, "[\"" + event.json["result"][0].asString() + "\"]");
        return event.json;
    }
    std::string Everything() {
        std::string all;
        for (const dispatchtest::SentText& sent : recorder.Texts()) all += sent.text + "\n";
        return all;
    }
    static int Code(const Json::Value& reply) { return reply.get("exception", 0).asInt(); }
};

TEST_F(WebcamCommands, ListsArriveAsArraysOfTheirValues) {
    Cameras("Front Camera;Desk Cam|80x60");
    kv::runloop::RunWhileMainThreadPumps([&] {
        Json::Value list = Ask("GetWebcamSourceList");
        EXPECT_EQ(list["result"], Parse(R"(["Front Camera", "Desk Cam", "Front Camera"])")) << list.toStyledString();
        EXPECT_EQ(Ask("SelectWebcam", R"(["desk cam"])")["result"][0], true);
        EXPECT_EQ(Ask("GetWebcamSourceList")["result"], Parse(R"(["Front Camera", "Desk Cam", "Desk Cam"])"));

        // The property getters have nothing to tell here, and leave the error code as it was.
        for (const char* getter : {"GetWebcamVideoPropertySetting", "GetWebcamVideoPropertyMoreSetting",
                                   "GetWebcamCameraControlSetting", "GetWebcamCameraControlMoreSetting"}) {
            SCOPED_TRACE(getter);
            Json::Value got = Ask(getter, "[0]");
            EXPECT_TRUE(got["result"].isArray());
            EXPECT_EQ(got["result"].size(), 0u) << got.toStyledString();
            EXPECT_EQ(Code(got), 0);
            // Refusals hold the empty text.
            Json::Value refused = Ask(getter, R"(["x"])");
            EXPECT_EQ(refused["result"], Parse(R"([""])")) << refused.toStyledString();
            EXPECT_EQ(Code(refused), -2201);
            EXPECT_EQ(Code(Ask(getter)), -2202);
        }
        // Nothing here lists formats: empty arrays, and a choice among them is refused.
        Json::Value resolutions = Ask("GetResolution");
        EXPECT_TRUE(resolutions["result"].isArray());
        EXPECT_EQ(resolutions["result"].size(), 0u) << resolutions.toStyledString();
        Json::Value rates = Ask("GetFrameRate");
        EXPECT_TRUE(rates["result"].isArray());
        EXPECT_EQ(rates["result"].size(), 0u);
        EXPECT_EQ(Ask("GetMediaType")["result"].size(), 0u);
        Json::Value chosen = Ask("SetResolution", R"(["640x480"])");
        EXPECT_EQ(chosen["result"][0], false);
        EXPECT_EQ(Code(chosen), -1034);

        EXPECT_EQ(Ask("SetWebcamVideoPropertySetting", "[0, 5, false]")["result"][0], true);
        EXPECT_EQ(Ask("SetVideoRotateMode", "[1]")["result"][0], false);
    });
}

TEST_F(WebcamCommands, NamesWithQuotesAndBackslashesKeepTheReplyWhole) {
    Cameras("Cam \"A\\B\";Plain");
    kv::runloop::RunWhileMainThreadPumps([&] {
        SMessage reply = ReplyTo(Send("GetWebcamSourceList"));
        Json::Value parsed = Parse(reply.text);
        ASSERT_TRUE(parsed.isObject()) << reply.text;
        EXPECT_EQ(parsed["result"].size(), 3u) << reply.text;
        EXPECT_EQ(parsed["result"][0], "Cam \"A\\B\"");
        EXPECT_EQ(parsed["result"][2], "Cam \"A\\B\"");
        EXPECT_EQ(parsed["cmdId"], "q1");
        EXPECT_EQ(Ask("SelectWebcam", R"(["Cam \"A\\B\""])")["result"][0], true);
    });
    // No camera at all: the empty text is an empty array.
    Cameras("");
    kv::runloop::RunWhileMainThreadPumps([&] {
        Json::Value none = Ask("GetWebcamSourceList");
        EXPECT_TRUE(none["result"].isArray());
        EXPECT_EQ(none["result"].size(), 0u) << none.toStyledString();
    });
}

TEST_F(WebcamCommands, ACaptureRaisesItsEventsAndAddsOneFrame) {
    Cameras("Front Camera;Desk Cam|80x60");
    kv::runloop::RunWhileMainThreadPumps([&] {
        ASSERT_EQ(Ask("SelectWebcam", R"(["Desk Cam"])")["result"][0], true);
        const std::string capture = Send("CaptureImage", "[false]");
        Heard("OnCaptureStart", true);
        Heard("OnPreTransfer", true);
        Heard("OnCaptureSuccess", true);
        Heard("OnCaptureEnd", false);
        SMessage answered = ReplyTo(capture);
        ASSERT_TRUE(answered.Arrived());
        EXPECT_EQ(answered.json["result"][0], true);
        EXPECT_FALSE(EventNamed("OnCaptureError", std::chrono::milliseconds(0)).Arrived());
        ASSERT_EQ(Count(), 1);
        EXPECT_EQ(Do("GetImageInfo", "[0]").Result()[0], "80,60");

        // Without its parameter: true all the same, the count's error, and nothing captured.
        Json::Value bare = Ask("CaptureImage");
        EXPECT_EQ(bare["result"][0], true);
        EXPECT_EQ(Code(bare), -2202);
        Json::Value typed = Ask("CaptureImage", "[{}]");
        EXPECT_EQ(typed["result"][0], true);
        EXPECT_EQ(Code(typed), -2201);
        EXPECT_EQ(Count(), 1);
        EXPECT_EQ(Ask("StopCapture")["result"][0], true);
    });
}

TEST_F(WebcamCommands, ACameraThatFailsRaisesTheErrorEvent) {
    Cameras("Broken|fail");
    kv::runloop::RunWhileMainThreadPumps([&] {
        const std::string capture = Send("CaptureImage", "[false]");
        Heard("OnCaptureStart", true);
        Json::Value error = Heard("OnCaptureError", true);
        EXPECT_NE(error["result"][1].asInt(), 0) << error.toStyledString();
        EXPECT_FALSE(error["result"][2].asString().empty());
        Heard("OnCaptureEnd", false);
        SMessage answered = ReplyTo(capture);
        EXPECT_EQ(answered.json["result"][0], true);
        EXPECT_EQ(Count(), 0);
    });
}

}  // namespace
