// Dialogs that ask the user something and wait for the answer: an open panel (one or several
// files), a save panel (one path) and a list of choices with radio rows.
//
// Each call picks its backing from the environment at the time of the call:
// - "KV_TEST_DIALOGS" set: the scripted responder (ScriptedDialogs.h) answers and records the
//   dialog; nothing is shown;
// - else a display (DISPLAY or WAYLAND_DISPLAY) and a zenity program on PATH: zenity shows the
//   dialog, started with an argument vector (never through a shell);
// - else every dialog answers Unavailable at once and nothing is started.
//
// The calls block until the dialog ends; they may run on any thread (callers that must show
// dialogs from the main thread hand the call there themselves).
#pragma once

#include <string>
#include <vector>

namespace kv::dialogs {

enum class Outcome {
    Confirmed,    // the user chose and pressed OK
    Cancelled,    // the user cancelled or closed the dialog
    TimedOut,     // the dialog's time limit passed without an answer
    Unavailable,  // no way to ask: no display, no zenity, or it could not be started
};

struct OpenFilesRequest {
    std::string title;               // may be empty
    std::vector<std::string> types;  // file name extensions without the dot; empty: any file
    std::string initialFolder;       // empty: the backing's own choice
    bool multiple = false;           // more than one file may be chosen
};

struct SaveFileRequest {
    std::string title;
    std::vector<std::string> types;
    std::string initialFolder;
};

struct ListRequest {
    std::string title;
    std::vector<std::string> texts;  // lines shown above the rows, plain text (never markup)
    std::string column;              // heading of the rows
    std::vector<std::string> rows;   // one radio row each, none selected at first
    std::string okLabel;             // empty: the backing's own label
    std::string cancelLabel;
    int timeLimitSeconds = 0;        // 0: no limit
};

struct FilesAnswer {
    Outcome outcome = Outcome::Unavailable;
    std::vector<std::string> paths;  // in the order chosen; empty unless Confirmed
};

struct PathAnswer {
    Outcome outcome = Outcome::Unavailable;
    std::string path;
};

struct ListAnswer {
    Outcome outcome = Outcome::Unavailable;
    int row = -1;  // the selected row when Confirmed; -1 when OK was pressed with no row chosen
};

// One way of asking. The backings implement it; tests may call a backing directly.
class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    virtual FilesAnswer OpenFiles(const OpenFilesRequest& request) = 0;
    virtual PathAnswer SaveFile(const SaveFileRequest& request) = 0;
    virtual ListAnswer ChooseFromList(const ListRequest& request) = 0;
};

// The environment variable that names the scripted responder's script.
inline constexpr char kScriptVariable[] = "KV_TEST_DIALOGS";

FilesAnswer ShowOpenPanel(const OpenFilesRequest& request);
PathAnswer ShowSavePanel(const SaveFileRequest& request);
ListAnswer ShowListDialog(const ListRequest& request);

// True when a display is named by DISPLAY or WAYLAND_DISPLAY.
bool HasDisplay();

} // namespace kv::dialogs
