#include "platform/camerawindow/DesktopWindow.h"

#include "platform/camerawindow/CameraWindow.h"
#include "platform/runloop/RunLoop.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kv::camerawindow {

namespace {

// The buttons' width, fixed so that both are alike whatever the theme.
constexpr int kButtonWidth = 96;

// How often the preview looks for a newer frame: a little faster than the cameras deliver.
constexpr guint kPreviewIntervalMs = 30;

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void PostToGtk(std::function<void()> call);

// Set once GTK's loop on its thread has returned; only the exit handler waits for it.
std::promise<void>& GtkLoopEnded() {
    static auto* ended = new std::promise<void>();
    return *ended;
}

std::thread::id& GtkThreadId() {
    static std::thread::id id;
    return id;
}

// At the process's exit GTK's loop must be over before the libraries' finalisers run: X and
// GDK tear down their locks there, and a loop still handling an event then crashes the exit.
void EndGtkLoopAtExit() {
    if (std::this_thread::get_id() == GtkThreadId()) return;
    PostToGtk([] { gtk_main_quit(); });
    // Bounded: a loop stuck in a call is left to the exit rather than holding it for ever.
    GtkLoopEnded().get_future().wait_for(std::chrono::seconds(5));
}

// The GTK thread: started once, it opens the display and then runs GTK's loop until the
// process exits. False when there is no display or GTK could not open it; that is logged once.
bool StartGtkThread() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) return;
        std::promise<bool> opened;
        std::future<bool> result = opened.get_future();
        std::thread gtkThread([&opened] {
            bool ok = gtk_init_check(nullptr, nullptr);
            opened.set_value(ok);
            if (!ok) return;
            gtk_main();
            GtkLoopEnded().set_value();
        });
        GtkThreadId() = gtkThread.get_id();
        gtkThread.detach();
        started = result.get();
        if (started) std::atexit(EndGtkLoopAtExit);
        else std::fprintf(stderr, "Camera window: the display cannot be opened; the window stays hidden.\n");
    });
    return started;
}

gboolean RunPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs call on the GTK thread, later.
void PostToGtk(std::function<void()> call) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(call)),
                               FreePosted);
}

std::uint8_t Clamp(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pixel of a frame as 0xffRRGGBB.
std::uint32_t PixelOf(const std::uint8_t* row, int x, kv::image::FramePixelFormat format) {
    std::uint8_t r = 0, g = 0, b = 0;
    switch (format) {
    case kv::image::FramePixelFormat::Rgb24:
        r = row[x * 3], g = row[x * 3 + 1], b = row[x * 3 + 2];
        break;
    case kv::image::FramePixelFormat::Bgr24:
        b = row[x * 3], g = row[x * 3 + 1], r = row[x * 3 + 2];
        break;
    case kv::image::FramePixelFormat::Grey:
        r = g = b = row[x];
        break;
    case kv::image::FramePixelFormat::Yuyv: {
        // BT.601 studio range, as the capture image does it.
        const std::uint8_t* pair = row + std::size_t(x / 2) * 4;
        int c = 298 * (pair[(x & 1) ? 2 : 0] - 16), d = pair[1] - 128, e = pair[3] - 128;
        r = Clamp((c + 409 * e + 128) >> 8);
        g = Clamp((c - 100 * d - 208 * e + 128) >> 8);
        b = Clamp((c + 516 * d + 128) >> 8);
        break;
    }
    }
    return 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}

} // namespace

// What the main thread and the GTK thread share about one desktop window. window is read and
// cleared on the main thread only; the widgets, the picture and the frame shown belong to the
// GTK thread.
struct DesktopPeer::State {
    Window* window = nullptr;
    Ref<CaptureView> view;

    GtkWidget* gtkWindow = nullptr;
    GtkWidget* preview = nullptr;
    GtkWidget* cameras = nullptr;
    cairo_surface_t* picture = nullptr;
    Ref<kv::camera::FrameBuffer> shown;
    guint timer = 0;
    bool fillingList = false;
};

namespace {

using State = DesktopPeer::State;

// Hands what the person did to the window object on the main thread, if it is still there.
void ToWindow(const std::shared_ptr<State>& state, std::function<void(Window&)> act) {
    kv::runloop::PerformOnMainThread(
        [state, act = std::move(act)] {
            if (!state->window) return;
            Ref<Window> keep = Ref<Window>::Share(state->window);
            act(*keep);
        },
        false);
}

// GTK thread: copies a newer frame into the picture (the one copy per repaint) and asks for a
// repaint.
void RefreshPreview(State& state) {
    Ref<kv::camera::FrameBuffer> frame = state.view ? state.view->CurrentFrame() : Ref<kv::camera::FrameBuffer>();
    if (!frame || frame.get() == state.shown.get()) return;
    int width = frame->Width(), height = frame->Height();
    if (!state.picture || cairo_image_surface_get_width(state.picture) != width ||
        cairo_image_surface_get_height(state.picture) != height) {
        if (state.picture) cairo_surface_destroy(state.picture);
        state.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        gtk_widget_set_size_request(state.preview, width, height);
    }
    if (cairo_surface_status(state.picture) != CAIRO_STATUS_SUCCESS) return;
    cairo_surface_flush(state.picture);
    std::uint8_t* target = cairo_image_surface_get_data(state.picture);
    int stride = cairo_image_surface_get_stride(state.picture);
    const kv::camera::FrameBuffer& source = *frame;
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(target + std::size_t(y) * stride);
        const std::uint8_t* row = source.Data() + std::size_t(y) * source.BytesPerRow();
        for (int x = 0; x < width; ++x) out[x] = PixelOf(row, x, source.Format());
    }
    cairo_surface_mark_dirty(state.picture);
    state.shown = frame;
    gtk_widget_queue_draw(state.preview);
}

gboolean OnPreviewTimer(gpointer data) {
    RefreshPreview(**static_cast<std::shared_ptr<State>*>(data));
    return G_SOURCE_CONTINUE;
}

void FreeStateHold(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

gboolean OnDrawPreview(GtkWidget*, cairo_t* cr, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (state.picture) {
        cairo_set_source_surface(cr, state.picture, 0, 0);
        cairo_paint(cr);
    }
    return TRUE;
}

void OnGrabClicked(GtkButton*, gpointer data) {
    ToWindow(*static_cast<std::shared_ptr<State>*>(data), [](Window& window) {
        if (Button* grab = window.ButtonTitled("Grab")) grab->PerformClick();
    });
}

void OnCloseClicked(GtkButton*, gpointer data) {
    ToWindow(*static_cast<std::shared_ptr<State>*>(data), [](Window& window) { window.Close(); });
}

// The window manager's close box: the window object decides, and closes the desktop window.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    OnCloseClicked(nullptr, data);
    return TRUE;
}

void OnCameraChanged(GtkComboBox* combo, gpointer data) {
    auto& state = *static_cast<std::shared_ptr<State>*>(data);
    if (state->fillingList) return;
    int index = gtk_combo_box_get_active(combo);
    if (index < 0) return;
    ToWindow(state, [index](Window& window) { window.ChooseCamera(index); });
}

// Connects a handler that holds the state for as long as the widget lives.
void Connect(GtkWidget* widget, const char* signal, GCallback handler, const std::shared_ptr<State>& state) {
    g_signal_connect_data(widget, signal, handler, new std::shared_ptr<State>(state),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
                          GConnectFlags(0));
}

// GTK thread.
void Build(const std::shared_ptr<State>& state, const std::string& title) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->gtkWindow = window;
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(column), 8);
    gtk_container_add(GTK_CONTAINER(window), column);

    state->cameras = gtk_combo_box_text_new();
    gtk_box_pack_start(GTK_BOX(column), state->cameras, FALSE, FALSE, 0);

    state->preview = gtk_drawing_area_new();
    gtk_widget_set_size_request(state->preview, 320, 240);
    gtk_widget_set_halign(state->preview, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(column), state->preview, TRUE, TRUE, 0);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    GtkWidget* close = gtk_button_new_with_label("Close");
    GtkWidget* grab = gtk_button_new_with_label("Grab");
    gtk_widget_set_size_request(close, kButtonWidth, -1);
    gtk_widget_set_size_request(grab, kButtonWidth, -1);
    gtk_container_add(GTK_CONTAINER(buttons), close);
    gtk_container_add(GTK_CONTAINER(buttons), grab);
    gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

    Connect(state->preview, "draw", G_CALLBACK(OnDrawPreview), state);
    Connect(grab, "clicked", G_CALLBACK(OnGrabClicked), state);
    Connect(close, "clicked", G_CALLBACK(OnCloseClicked), state);
    Connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), state);
    Connect(state->cameras, "changed", G_CALLBACK(OnCameraChanged), state);
    state->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kPreviewIntervalMs, OnPreviewTimer,
                                      new std::shared_ptr<State>(state), FreeStateHold);

    gtk_widget_set_can_default(grab, TRUE);
    gtk_widget_grab_default(grab);
    gtk_widget_show_all(window);
}

// GTK thread.
void Destroy(State& state) {
    if (state.timer) g_source_remove(state.timer);
    state.timer = 0;
    if (state.gtkWindow) gtk_widget_destroy(state.gtkWindow);
    state.gtkWindow = state.preview = state.cameras = nullptr;
    if (state.picture) cairo_surface_destroy(state.picture);
    state.picture = nullptr;
    state.shown = {};
    state.view = {};
}

} // namespace

bool DesktopAvailable() { return StartGtkThread(); }

std::shared_ptr<DesktopPeer> DesktopPeer::Open(Window* window) {
    if (!window || !StartGtkThread()) return nullptr;
    auto state = std::make_shared<State>();
    state->window = window;
    if (CaptureView* view = window->FirstCaptureView()) state->view = Ref<CaptureView>::Share(view);
    PostToGtk([state, title = window->Title()] { Build(state, title); });
    return std::make_shared<DesktopPeer>(state);
}

void DesktopPeer::SetCameraList(const std::vector<std::string>& names, int selected) {
    PostToGtk([state = state_, names, selected] {
        if (!state->cameras) return;
        state->fillingList = true;
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(state->cameras));
        for (const std::string& name : names) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(state->cameras), name.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(state->cameras), selected);
        state->fillingList = false;
    });
}

void DesktopPeer::Close() {
    if (!state_->window) return;
    state_->window = nullptr;
    PostToGtk([state = state_] { Destroy(*state); });
}

} // namespace kv::camerawindow
