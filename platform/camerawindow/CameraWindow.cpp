#include "platform/camerawindow/CameraWindow.h"

#include "platform/camerawindow/DesktopWindow.h"
#include "platform/runloop/RunLoop.h"

#include <algorithm>

namespace kv::camerawindow {

namespace {

constexpr const char kCameraWindowTitle[] = "Camera";
constexpr const char kGrabTitle[] = "Grab";

// Touched on the main thread only.
std::vector<Ref<Window>>& Shown() {
    static std::vector<Ref<Window>>* shown = new std::vector<Ref<Window>>();
    return *shown;
}

Ref<Window> NewestCameraWindow() {
    for (auto it = Shown().rbegin(); it != Shown().rend(); ++it) {
        if ((*it)->Title() == kCameraWindowTitle) return *it;
    }
    return {};
}

// Runs call on the main thread and waits; false when the main thread did not run it.
template <class Call>
bool OnMain(Call call) {
    return kv::runloop::PerformOnMainThread(call, true);
}

} // namespace

int WindowLevelForKey(int key) {
    // The levels the window server gives its keys, for the keys windows of ours use.
    switch (key) {
    case 3: return 3;    // floating
    case 8: return 24;   // main menu
    case 9: return 25;   // status
    case 13: return 101; // pop-up menu
    default: return 0;   // normal
    }
}

Button* Button::Create(std::string title) { return new Button(std::move(title)); }

void Button::PerformClick() {
    // A copy, so that an action that replaces itself finishes safely.
    std::function<void()> action = action_;
    if (action) action();
}

CaptureView* CaptureView::Create() { return new CaptureView(); }

void CaptureView::SetCaptureSession(kv::camera::CaptureSession* session) {
    Ref<kv::camera::CaptureSession> next = Ref<kv::camera::CaptureSession>::Share(session);
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(session_, next);
}

kv::camera::CaptureSession* CaptureView::GetCaptureSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.get();
}

Ref<kv::camera::FrameBuffer> CaptureView::CurrentFrame() const {
    Ref<kv::camera::CaptureSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = session_;
    }
    return session ? session->LatestFrame() : Ref<kv::camera::FrameBuffer>();
}

Window* Window::Create(std::string title) { return new Window(std::move(title)); }

Window::~Window() {
    if (peer_) peer_->Close();
}

void Window::SetCameraList(std::vector<std::string> names, int selected) {
    cameraNames_ = std::move(names);
    selectedCamera_ = selected >= 0 && std::size_t(selected) < cameraNames_.size() ? selected : -1;
    if (peer_) peer_->SetCameraList(cameraNames_, selectedCamera_);
}

void Window::ChooseCamera(int index) {
    if (index < 0 || std::size_t(index) >= cameraNames_.size()) return;
    selectedCamera_ = index;
    std::function<void(int)> action = chooseCamera_;
    if (action) action(index);
}

Button* Window::ButtonTitled(const std::string& title) const {
    for (const Ref<Button>& button : buttons_) {
        if (button->Title() == title) return button.get();
    }
    return nullptr;
}

void Window::Show() {
    if (visible_) return;
    visible_ = true;
    Shown().push_back(Ref<Window>::Share(this));
    peer_ = DesktopPeer::Open(this);
    if (peer_ && !cameraNames_.empty()) peer_->SetCameraList(cameraNames_, selectedCamera_);
}

void Window::Close() {
    if (!visible_) return;
    // The list's reference keeps the window alive while its delegate runs.
    Ref<Window> keep = Ref<Window>::Share(this);
    if (delegate_) delegate_->windowWillClose();
    visible_ = false;
    if (peer_) peer_->Close();
    peer_.reset();
    auto& shown = Shown();
    shown.erase(std::remove_if(shown.begin(), shown.end(), [this](const Ref<Window>& w) { return w.get() == this; }),
                shown.end());
    // The preview stops showing frames once the window is gone.
    for (const Ref<CaptureView>& view : views_) view->SetCaptureSession(nullptr);
}

bool LoadCameraWindow(CameraWindowOutlets& outlets) {
    if (!kv::runloop::IsMainThread()) return false;
    outlets.window = Ref<Window>::Adopt(Window::Create(kCameraWindowTitle));
    outlets.captureView = Ref<CaptureView>::Adopt(CaptureView::Create());
    outlets.grabButton = Ref<Button>::Adopt(Button::Create(kGrabTitle));
    outlets.window->AddView(outlets.captureView.get());
    outlets.window->AddButton(outlets.grabButton.get());
    // Visible as soon as it is loaded.
    outlets.window->Show();
    return true;
}

std::vector<Ref<Window>> ShownWindows() { return Shown(); }

std::size_t ShownCameraWindowCount() {
    std::size_t count = 0;
    OnMain([&] {
        count = std::count_if(Shown().begin(), Shown().end(),
                              [](const Ref<Window>& w) { return w->Title() == kCameraWindowTitle; });
    });
    return count;
}

bool PressGrabOnCameraWindow() {
    bool pressed = false;
    OnMain([&] {
        Ref<Window> window = NewestCameraWindow();
        Button* grab = window ? window->ButtonTitled(kGrabTitle) : nullptr;
        if (!grab) return;
        grab->PerformClick();
        pressed = true;
    });
    return pressed;
}

bool CloseCameraWindow() {
    bool closed = false;
    OnMain([&] {
        Ref<Window> window = NewestCameraWindow();
        if (!window) return;
        window->Close();
        closed = true;
    });
    return closed;
}

bool ChooseCameraOnCameraWindow(int index) {
    bool chosen = false;
    OnMain([&] {
        Ref<Window> window = NewestCameraWindow();
        if (!window || index < 0 || std::size_t(index) >= window->CameraNames().size()) return;
        window->ChooseCamera(index);
        chosen = true;
    });
    return chosen;
}

} // namespace kv::camerawindow
