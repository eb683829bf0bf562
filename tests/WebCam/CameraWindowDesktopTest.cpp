// The camera window as a person sees it: on a private X display, with the test-pattern camera,
// pressed with xdotool and looked at through screenshots (kept under test-artifacts/ in the
// build tree).
#include "WebCam/WebCamManager.h"

#include "Broker/Broker.h"
#include "platform/camera/TestPatternCameras.h"
#include "platform/camerawindow/CameraWindow.h"
#include "platform/image/ImageObject.h"
#include "platform/runloop/MainThreadTest.h"
#include "tests/common/TestDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kFrameWidth = 96;
constexpr int kFrameHeight = 72;
// Colours may shift a little on their way to the screen, as through a JPEG round trip.
constexpr int kTolerance = 8;

// Stands in for the engine: the transfer events and the pixels of each image, read from the
// test's thread while the main thread adds to them.
class Owner : public CWebcamOwner {
public:
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::vector<std::uint8_t>> Images() {
        std::lock_guard<std::mutex> lock(mutex_);
        return images_;
    }

    void OnTransferError() override { Add("TransferError"); }
    void OnPostAllTransfers() override { Add("PostAllTransfers"); }
    void OnPreAllTransfers() override { Add("PreAllTransfers"); }
    void OnPostTransfer() override { Add("PostTransfer"); }
    void OnPreTransfer() override { Add("PreTransfer"); }
    void OnBitmapAcquired(void* image, EnumTaskFrom) override {
        auto owned = kv::Ref<kv::image::ImageObject>::Adopt(static_cast<kv::image::ImageObject*>(image));
        auto bitmap = kv::image::DrawToBitmap(*owned->FirstRepresentation());
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("BitmapAcquired");
        bool sized = bitmap && bitmap->PixelsWide() == kFrameWidth && bitmap->PixelsHigh() == kFrameHeight;
        images_.push_back(sized ? bitmap->ToRgb() : std::vector<std::uint8_t>());
    }
    void FireWebcamEvent(int event, const char*, int, SWebcamUserData*) override {
        Add("Webcam " + std::to_string(event));
    }
    CBroker* GetBroker() override { return &broker_; }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::vector<std::uint8_t>> images_;
    CBroker broker_{BrokerProcessDefault};
};

// For what surely comes (a window shown, a frame painted, a click handled): generous, since
// screenshots and X round trips take seconds on a heavily loaded machine.
constexpr std::chrono::milliseconds kSureWait = 20000ms;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Whether the frame's pattern (red the column, green the row, one blue for the whole frame)
// starts at (left, top) of the screenshot.
bool PatternAt(const kvtest::TestDisplay::Screenshot& shot, int left, int top) {
    if (left + kFrameWidth > shot.width || top + kFrameHeight > shot.height) return false;
    int blue = shot.At(left, top)[2];
    for (int y = 0; y < kFrameHeight; y += 3) {
        for (int x = 0; x < kFrameWidth; x += 3) {
            const std::uint8_t* p = shot.At(left + x, top + y);
            if (std::abs(p[0] - x) > kTolerance || std::abs(p[1] - y) > kTolerance ||
                std::abs(p[2] - blue) > kTolerance)
                return false;
        }
    }
    return true;
}

bool FindPattern(const kvtest::TestDisplay::Screenshot& shot) {
    for (int top = 0; top + kFrameHeight <= shot.height; ++top) {
        for (int left = 0; left + kFrameWidth <= shot.width; ++left) {
            const std::uint8_t* p = shot.At(left, top);
            if (p[0] <= kTolerance && p[1] <= kTolerance && PatternAt(shot, left, top)) return true;
        }
    }
    return false;
}

// The frame as the pattern camera makes it, for any frame number above 0.
bool IsPatternImage(const std::vector<std::uint8_t>& rgb) {
    if (rgb.size() != std::size_t(kFrameWidth) * kFrameHeight * 3 || rgb[2] == 0) return false;
    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * kFrameWidth + x) * 3];
            if (p[0] != x || p[1] != y || p[2] != rgb[2]) return false;
        }
    }
    return true;
}

std::string Artifact(const std::string& name) {
    std::string folder = std::string(KV_BINARY_DIR) + "/test-artifacts";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
}

// The button row's place in the window: both buttons are kButtonWidth wide at its right end,
// Close left of Grab (see DesktopWindow.cpp).
constexpr int kBorder = 8, kButtonWidth = 96, kButtonGap = 6;

void Click(const std::string& window, const kvtest::TestDisplay::Geometry& g, int fromRight) {
    int x = g.width - kBorder - fromRight, y = g.height - kBorder - 12;
    kvtest::TestDisplay::Xdotool("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                                 " click 1");
}

} // namespace

TEST(CameraWindowOnDesktop, PreviewShowsThePatternGrabDeliversItCloseTakesItAway) {
    kvtest::TestDisplay& display = kvtest::TestDisplay::Shared();
    if (!display.Ready()) GTEST_SKIP() << "no test display: " << display.Error();
    setenv(kv::camera::kTestCamerasVariable,
           ("Desk Cam|" + std::to_string(kFrameWidth) + "x" + std::to_string(kFrameHeight) + ";Other Cam").c_str(), 1);

    Owner owner;
    WebCamManager manager{nullptr, &owner};
    kv::runloop::RunWhileMainThreadPumps([&] {
        manager.SetIfShowUI(true);
        ASSERT_TRUE(manager.EnableSource());
        std::string window = kvtest::TestDisplay::FindWindow("Camera", kSureWait);
        ASSERT_FALSE(window.empty()) << "the camera window did not appear";
        EXPECT_TRUE(owner.Events().empty());

        // The preview shows the pattern once the first frames have been painted.
        kvtest::TestDisplay::Screenshot shot;
        int attempt = 0;
        bool seen = WaitFor(
            [&] {
                return kvtest::TestDisplay::TakeScreenshot(
                           Artifact("camera-window-preview-" + std::to_string(++attempt) + ".png"), shot) &&
                       FindPattern(shot);
            },
            kSureWait);
        EXPECT_TRUE(seen) << "no pattern on screen; see test-artifacts/camera-window-preview-*.png";

        kvtest::TestDisplay::Geometry g;
        ASSERT_TRUE(kvtest::TestDisplay::WindowGeometry(window, g));
        Click(window, g, kButtonWidth / 2);
        EXPECT_TRUE(WaitFor([&] { return owner.Events().size() >= 5; }, kSureWait)) << "Grab delivered nothing";
        EXPECT_EQ(owner.Events(), (std::vector<std::string>{"PreAllTransfers", "PreTransfer", "BitmapAcquired",
                                                            "PostTransfer", "PostAllTransfers"}));
        auto images = owner.Images();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(IsPatternImage(images[0]));

        Click(window, g, kButtonWidth + kButtonGap + kButtonWidth / 2);
        EXPECT_TRUE(WaitFor([] { return kv::camerawindow::ShownCameraWindowCount() == 0; }, kSureWait))
            << "Close did not close the window";
        // The destroy is handed to the GTK thread, so the X window may outlive the object a while.
        EXPECT_TRUE(WaitFor([] { return kvtest::TestDisplay::FindWindow("Camera", 0ms).empty(); }, kSureWait))
            << "the window stayed on screen";
        kvtest::TestDisplay::TakeScreenshot(Artifact("camera-window-closed.png"), shot);
        // Closing captures nothing.
        EXPECT_EQ(owner.Events().size(), 5u);
    });
    unsetenv(kv::camera::kTestCamerasVariable);
}

TEST(CameraWindowOnDesktop, TheCameraListSwitchesThePreviewsCamera) {
    kvtest::TestDisplay& display = kvtest::TestDisplay::Shared();
    if (!display.Ready()) GTEST_SKIP() << "no test display: " << display.Error();
    setenv(kv::camera::kTestCamerasVariable, "Desk Cam;Other Cam|32x16", 1);
    Owner owner;
    WebCamManager manager{nullptr, &owner};
    kv::runloop::RunWhileMainThreadPumps([&] {
        manager.SetIfShowUI(true);
        ASSERT_TRUE(manager.EnableSource());
        ASSERT_FALSE(kvtest::TestDisplay::FindWindow("Camera", kSureWait).empty());
        kv::camerawindow::Window* window = manager.m_pWebcamUI->window();
        bool listed = false;
        kv::runloop::PerformOnMainThread(
            [&] {
                listed = window->OnDesktop() &&
                         window->CameraNames() == std::vector<std::string>{"Desk Cam", "Other Cam"} &&
                         window->SelectedCamera() == 0;
            },
            true);
        EXPECT_TRUE(listed);
        EXPECT_TRUE(kv::camerawindow::ChooseCameraOnCameraWindow(1));
        EXPECT_FALSE(kv::camerawindow::ChooseCameraOnCameraWindow(2));
        EXPECT_TRUE(WaitFor(
            [&] {
                auto frame = manager.m_pWebcamUI->captureView()->CurrentFrame();
                return frame && frame->Width() == 32;
            },
            kSureWait));
        EXPECT_TRUE(kv::camerawindow::CloseCameraWindow());
    });
    unsetenv(kv::camera::kTestCamerasVariable);
}
