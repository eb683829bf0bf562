// The camera window on a desktop: a GTK 3 window that mirrors one window object while it is on
// screen (preview, camera list, Grab and Close).
//
// GTK runs on one thread of its own, started with the first desktop window; every GTK call
// happens there. What the person does in the window is handed to the main thread, where the
// window object lives; what the main thread changes is handed to the GTK thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kv::camerawindow {

class Window;

class DesktopPeer {
public:
    // A desktop window for window, on screen; null without a display or when GTK cannot open
    // it (the window object then stays headless). Main thread.
    static std::shared_ptr<DesktopPeer> Open(Window* window);

    // Main thread. Shows the names in the camera list with one selected (-1: none).
    void SetCameraList(const std::vector<std::string>& names, int selected);
    // Main thread. Takes the window off screen; nothing reaches the window object afterwards.
    void Close();

    struct State;
    explicit DesktopPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// True when a desktop window can be opened now (a display and GTK on it); starts the GTK
// thread on first use. Any thread.
bool DesktopAvailable();

} // namespace kv::camerawindow
