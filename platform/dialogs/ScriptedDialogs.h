// The scripted responder: answers dialogs from a script file and records each dialog it is
// asked, so that tests (and the processes they start) never need a user or a display.
//
// The environment variable "KV_TEST_DIALOGS" names the script. It is UTF-8 text, one answer a
// line, taken in order by the dialogs as they come; empty lines and lines starting with "#"
// are skipped. Fields of a line are separated by tabs:
//
//     open<TAB>PATH[<TAB>PATH...]   an open panel chooses these files
//     save<TAB>PATH                 a save panel chooses this path
//     choose[<TAB>ROW]              a list dialog is confirmed with row ROW (from 0), or with
//                                   no row chosen when ROW is left out
//     cancel                        the dialog is cancelled
//     timeout                       the dialog's time limit passes
//     after<TAB>FILE<TAB>ANSWER...  the dialog stays open until FILE exists (at most 60 s),
//                                   then answers as ANSWER says; it is recorded at once
//
// A dialog without an answer left, or whose answer is for another kind of dialog, is cancelled.
//
// Each dialog is recorded as one line of JSON appended to the record file, the script's path
// followed by ".record" (made with mode 0600): "kind" ("open", "save" or "list"), "title",
// "answer" (the script line used, "" when none), and by kind "types", "folder", "multiple"
// (open and save) or "texts", "column", "rows", "ok", "cancel", "timeLimit" (list). The number
// of records is also the number of answers used: the next dialog takes the next line. The
// record file is locked while a dialog is answered, so the processes of one test share one
// script and one record.
#pragma once

#include "platform/dialogs/Dialogs.h"

#include <string>

namespace kv::dialogs {

class ScriptedDialogs : public DialogProvider {
public:
    explicit ScriptedDialogs(std::string scriptPath) : script_(std::move(scriptPath)) {}

    FilesAnswer OpenFiles(const OpenFilesRequest& request) override;
    PathAnswer SaveFile(const SaveFileRequest& request) override;
    ListAnswer ChooseFromList(const ListRequest& request) override;

    std::string RecordPath() const { return script_ + ".record"; }

private:
    std::string script_;
};

} // namespace kv::dialogs
