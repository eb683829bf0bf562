// The camera window: a window object with a live preview view, a camera list and a Grab button.
// Everything here belongs to the main thread: windows are loaded, pressed and closed there.
// With a display, each shown window also appears on the desktop (DesktopWindow.h), and what
// the person does there comes back to the main thread as presses, choices and closes; without
// one the window object is the whole window.
//
// A shown window stays in the list of shown windows (which holds a reference to it) until it
// is closed. Tests find it there and press its button or close it through the hooks at the
// end, from any thread.
#pragma once

#include "platform/camera/CaptureSession.h"
#include "platform/runloop/RefCounted.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::camerawindow {

// Window levels by key, as the window server orders them; the main-menu key is 8.
constexpr int kMainMenuWindowLevelKey = 8;
int WindowLevelForKey(int key);

class Button : public RefCounted {
public:
    static Button* Create(std::string title);
    const std::string& Title() const { return title_; }
    // The action runs on each press; an empty action makes the press do nothing.
    void SetAction(std::function<void()> action) { action_ = std::move(action); }
    void PerformClick();

private:
    explicit Button(std::string title) : title_(std::move(title)) {}
    ~Button() override = default;
    std::string title_;
    std::function<void()> action_;
};

// Shows a capture session's frames. The session is set on the main thread; the desktop
// preview reads frames from any thread.
class CaptureView : public RefCounted {
public:
    static CaptureView* Create();
    void SetCaptureSession(kv::camera::CaptureSession* session);
    kv::camera::CaptureSession* GetCaptureSession() const;
    // The session's newest frame (shared, not copied), or null.
    Ref<kv::camera::FrameBuffer> CurrentFrame() const;

private:
    CaptureView() = default;
    ~CaptureView() override = default;
    mutable std::mutex mutex_;
    Ref<kv::camera::CaptureSession> session_;
};

class DesktopPeer;

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual void windowWillClose() = 0;
};

class Window : public RefCounted {
public:
    static Window* Create(std::string title);
    const std::string& Title() const { return title_; }
    int Level() const { return level_; }
    void SetLevel(int level) { level_ = level; }
    void SetDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* Delegate() const { return delegate_; }

    void AddButton(Button* button) { buttons_.push_back(Ref<Button>::Share(button)); }
    void AddView(CaptureView* view) { views_.push_back(Ref<CaptureView>::Share(view)); }
    // The first button with that title, or null.
    Button* ButtonTitled(const std::string& title) const;
    CaptureView* FirstCaptureView() const { return views_.empty() ? nullptr : views_.front().get(); }

    // The camera list: names shown, the one selected (-1: none), and the action that runs with
    // the position the person chooses.
    void SetCameraList(std::vector<std::string> names, int selected);
    const std::vector<std::string>& CameraNames() const { return cameraNames_; }
    int SelectedCamera() const { return selectedCamera_; }
    void SetCameraChoiceAction(std::function<void(int)> action) { chooseCamera_ = std::move(action); }
    // Selects the camera at index and runs the action; nothing for a position not listed.
    void ChooseCamera(int index);
    // Whether the window is on a desktop too.
    bool OnDesktop() const { return peer_ != nullptr; }

    bool IsVisible() const { return visible_; }
    // Puts the window on screen (into the list of shown windows).
    void Show();
    // Tells the delegate, then takes the window off screen. Nothing when it is not shown.
    void Close();

private:
    explicit Window(std::string title) : title_(std::move(title)) {}
    ~Window() override;
    std::string title_;
    int level_ = 0;
    bool visible_ = false;
    WindowDelegate* delegate_ = nullptr;
    std::vector<Ref<Button>> buttons_;
    std::vector<Ref<CaptureView>> views_;
    std::vector<std::string> cameraNames_;
    int selectedCamera_ = -1;
    std::function<void(int)> chooseCamera_;
    std::shared_ptr<DesktopPeer> peer_;
};

// What loading the camera window fills in: the window (shown once loaded), its preview view
// and its Grab button, each with one reference that the caller holds.
struct CameraWindowOutlets {
    Ref<Window> window;
    Ref<CaptureView> captureView;
    Ref<Button> grabButton;
};

// Builds the camera window ("Camera") and shows it. Main thread only; false elsewhere.
bool LoadCameraWindow(CameraWindowOutlets& outlets);

// The windows on screen now, oldest first (main thread).
std::vector<Ref<Window>> ShownWindows();

// Test hooks, callable from any thread: they run on the main thread and wait for it.
// The number of camera windows on screen.
std::size_t ShownCameraWindowCount();
// Presses Grab on the newest camera window; false when none is shown.
bool PressGrabOnCameraWindow();
// Closes the newest camera window; false when none is shown.
bool CloseCameraWindow();
// Chooses the camera at index in the newest camera window's list; false when none is shown or
// the list has no such position.
bool ChooseCameraOnCameraWindow(int index);

} // namespace kv::camerawindow
