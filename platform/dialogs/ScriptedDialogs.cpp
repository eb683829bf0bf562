/*
 * Answers dialogs from a script and logs them, without showing anything. The three methods build a
 * JSON record of the request and pass it to TakeAnswer, which picks the answer line, appends the
 * record and returns the line's fields. The object keeps no position: the record file's line count
 * is the position, so separate objects and processes continue one sequence as long as that file is
 * kept. The method then checks the fields against its own kind, and CommonOutcome settles what
 * does not fit.
 */
#include "platform/dialogs/ScriptedDialogs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kv::dialogs {

namespace {

// Empty fields are kept, so "open", a tab and nothing more gives two fields, the second empty. The
// result has at least one field, even for an empty line.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find('\t', start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

// The script's answer lines in order; none when the script cannot be read.
std::vector<std::string> ReadAnswers(const std::string& path) {
    std::vector<std::string> answers;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // The carriage return goes first, so that a blank line with a CRLF ending also counts as
        // empty and takes no answer position.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        answers.push_back(line);
    }
    return answers;
}

// Starting from an array value makes an empty list come out as [] rather than null.
Json::Value Strings(const std::vector<std::string>& texts) {
    Json::Value list(Json::arrayValue);
    for (const std::string& t : texts) list.append(t);
    return list;
}

// write may take part of the text or be interrupted, so the loop goes on from what is already
// written.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Under the record file's lock: the answer for the next dialog (its fields; empty when the
// script has none left), and the dialog's record appended with that answer.
std::vector<std::string> TakeAnswer(const std::string& script, const std::string& recordPath, Json::Value record) {
    int fd = ::open(recordPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Without a record file there is no position: the dialog is cancelled and no answer is used
    // up.
    if (fd < 0) return {};
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    size_t used = 0;
    {
        std::ifstream in(recordPath, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) ++used;
    }
    std::vector<std::string> answers = ReadAnswers(script);
    // With two records present, used is 2 and the third answer is taken. Past the end the line is
    // empty but still recorded.
    std::string line = used < answers.size() ? answers[used] : std::string();
    record["answer"] = line;

    Json::StreamWriterBuilder builder;
    // No indentation keeps a record on one line, and line breaks inside strings are escaped; the
    // count above depends on this.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    WriteAll(fd, Json::writeString(builder, record) + "\n");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (line.empty()) return {};
    std::vector<std::string> fields = SplitTabs(line);
    // The lock is already released, so other dialogs can take later answers during the wait. After
    // about 60 s the answer is given even if the file never appeared.
    if (fields.size() >= 2 && fields[0] == "after") {
        // Held open, as a user who has not answered yet; the record already shows the dialog.
        for (int waited = 0; waited < 60000 && ::access(fields[1].c_str(), F_OK) != 0; waited += 10) ::usleep(10000);
        fields.erase(fields.begin(), fields.begin() + 2);
    }
    return fields;
}

// No fields, "cancel" and answers meant for another kind all end as Cancelled.
Outcome CommonOutcome(const std::vector<std::string>& fields) {
    if (!fields.empty() && fields[0] == "timeout") return Outcome::TimedOut;
    return Outcome::Cancelled;
}

Json::Value FileRecord(const char* kind, const std::string& title, const std::vector<std::string>& types,
                       const std::string& folder) {
    Json::Value record;
    record["kind"] = kind;
    record["title"] = title;
    record["types"] = Strings(types);
    record["folder"] = folder;
    return record;
}

} // namespace

FilesAnswer ScriptedDialogs::OpenFiles(const OpenFilesRequest& request) {
    Json::Value record = FileRecord("open", request.title, request.types, request.initialFolder);
    // Set for open panels alone; a save record has no such key.
    record["multiple"] = request.multiple;
    std::vector<std::string> fields = TakeAnswer(script_, RecordPath(), record);
    FilesAnswer answer;
    if (fields.size() >= 2 && fields[0] == "open") {
        answer.outcome = Outcome::Confirmed;
        answer.paths.assign(fields.begin() + 1, fields.end());
        return answer;
    }
    answer.outcome = CommonOutcome(fields);
    return answer;
}

PathAnswer ScriptedDialogs::SaveFile(const SaveFileRequest& request) {
    Json::Value record = FileRecord("save", request.title, request.types, request.initialFolder);
    std::vector<std::string> fields = TakeAnswer(script_, RecordPath(), record);
    PathAnswer answer;
    // Exactly one non-empty path confirms; a second path cancels the dialog.
    if (fields.size() == 2 && fields[0] == "save" && !fields[1].empty()) {
        answer.outcome = Outcome::Confirmed;
        answer.path = fields[1];
        return answer;
    }
    answer.outcome = CommonOutcome(fields);
    return answer;
}

ListAnswer ScriptedDialogs::ChooseFromList(const ListRequest& request) {
    Json::Value record;
    record["kind"] = "list";
    record["title"] = request.title;
    record["texts"] = Strings(request.texts);
    record["column"] = request.column;
    record["rows"] = Strings(request.rows);
    record["ok"] = request.okLabel;
    record["cancel"] = request.cancelLabel;
    record["timeLimit"] = request.timeLimitSeconds;
    std::vector<std::string> fields = TakeAnswer(script_, RecordPath(), record);
    ListAnswer answer;
    if (!fields.empty() && fields[0] == "choose" && fields.size() <= 2) {
        answer.outcome = Outcome::Confirmed;
        if (fields.size() == 2) {
            char* end = nullptr;
            long row = std::strtol(fields[1].c_str(), &end, 10);
            // With three rows "2" gives 2, while "3" and "1x" give -1. The empty check matters
            // because strtol reads an empty field as 0 with end at the terminator, which would
            // choose the first row.
            bool valid = !fields[1].empty() && *end == '\0' && row >= 0 &&
                         row < static_cast<long>(request.rows.size());
            // a row the dialog does not have is no choice, as a confirmed empty selection is
            answer.row = valid ? static_cast<int>(row) : -1;
        }
        return answer;
    }
    answer.outcome = CommonOutcome(fields);
    return answer;
}

} // namespace kv::dialogs
