#include "platform/dialogs/Dialogs.h"

#include "platform/dialogs/ScriptedDialogs.h"
#include "platform/dialogs/ZenityDialogs.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kv::dialogs {

namespace {

class NoDialogs : public DialogProvider {
public:
    FilesAnswer OpenFiles(const OpenFilesRequest&) override { return {}; }
    PathAnswer SaveFile(const SaveFileRequest&) override { return {}; }
    ListAnswer ChooseFromList(const ListRequest&) override { return {}; }
};

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Chosen at every call, so that a test's environment counts from the next dialog on.
std::unique_ptr<DialogProvider> CurrentProvider() {
    if (IsSet(kScriptVariable)) return std::make_unique<ScriptedDialogs>(std::getenv(kScriptVariable));
    if (HasDisplay()) {
        std::string zenity = ZenityDialogs::FindProgram();
        if (!zenity.empty()) return std::make_unique<ZenityDialogs>(zenity);
        // A desktop without zenity gets the answers of one without a display; said once, as
        // every dialog would say it again.
        static std::once_flag told;
        std::call_once(told, [] {
            std::fprintf(stderr, "zenity is not installed: dialogs are answered as without a display.\n");
        });
    }
    return std::make_unique<NoDialogs>();
}

} // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

FilesAnswer ShowOpenPanel(const OpenFilesRequest& request) { return CurrentProvider()->OpenFiles(request); }

PathAnswer ShowSavePanel(const SaveFileRequest& request) { return CurrentProvider()->SaveFile(request); }

ListAnswer ShowListDialog(const ListRequest& request) { return CurrentProvider()->ChooseFromList(request); }

} // namespace kv::dialogs
