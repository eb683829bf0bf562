// The zenity backing of the dialogs. zenity is a run-time need only: without it (or without a
// display) the dialogs answer Unavailable.
#pragma once

#include "platform/dialogs/Dialogs.h"

#include <string>
#include <vector>

namespace kv::dialogs {

class ZenityDialogs : public DialogProvider {
public:
    // program: the zenity executable to start.
    explicit ZenityDialogs(std::string program) : program_(std::move(program)) {}

    FilesAnswer OpenFiles(const OpenFilesRequest& request) override;
    PathAnswer SaveFile(const SaveFileRequest& request) override;
    ListAnswer ChooseFromList(const ListRequest& request) override;

    // The zenity found on PATH (an executable file), or "" when there is none.
    static std::string FindProgram();

private:
    std::string program_;
};

// Text for a zenity label, which reads Pango markup and then expands backslash escapes: the
// markup characters become entities and a backslash is doubled, so the text shows as given.
std::string EscapeZenityText(const std::string& text);

} // namespace kv::dialogs
