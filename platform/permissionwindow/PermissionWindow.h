// The permission window: tells which site wants which device and offers four answers as radio
// rows (Allow Once, Always Allow, Block Once, Always Block) with OK and Cancel. It is a list
// dialog of the dialog layer, so zenity shows it when a display is there, the scripted
// responder answers it in tests, and without either it answers 0 (no answer) at once.
//
// The answer follows the rows: OK gives the selected row + 1 (1 to 4), OK with no row chosen
// and Cancel give 0, and so does a window whose time limit passes.
#pragma once

#include <functional>
#include <string>

namespace kv::permissionwindow {

// The texts of one window, in the language and for the device asked about.
struct PermissionTexts {
    std::string pageLabel;  // shown in place of a site that has no name
    std::string title;
    std::string question;
    std::string allowOnce;
    std::string alwaysAllow;
    std::string blockOnce;
    std::string alwaysBlock;
    std::string ok;
    std::string cancel;
};

class PermissionWindow {
public:
    using TextLookup = std::function<PermissionTexts(int language, int type)>;
    using Callback = void (*)(void* context, int answer);

    explicit PermissionWindow(TextLookup texts) : texts_(std::move(texts)) {}

    // What the next run asks and whom it answers. An empty site shows the page label.
    void SetParams(std::string site, int type, int language, void* context, Callback callback);
    // Seconds the window stays before it gives up with 0; 0 means no limit.
    void SetTimeLimit(int seconds) { timeLimitSeconds_ = seconds; }

    // The modal run: shows the window, waits until it ends, then calls the callback with the
    // context and the answer. Runs on the calling thread (the caller hands it to the main
    // thread).
    void ShowUI();

    // The two actions that end the run.
    void Authen(int selectedRow) { answer_ = selectedRow + 1; }
    void Cancel() { answer_ = 0; }

    int Answer() const { return answer_; }

private:
    TextLookup texts_;
    std::string site_;
    int type_ = 0;
    int language_ = 0;
    void* context_ = nullptr;
    Callback callback_ = nullptr;
    int timeLimitSeconds_ = 0;
    int answer_ = 0;
};

} // namespace kv::permissionwindow
