#include "platform/dialogs/ZenityDialogs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kv::dialogs {

namespace {

// How long past zenity's own time-out we wait before we end it ourselves.
constexpr int kTimeLimitGraceSeconds = 3;

// zenity's exit statuses.
constexpr int kZenityOk = 0;
constexpr int kZenityCancel = 1;
constexpr int kZenityTimeout = 5;

struct RunResult {
    bool started = false;
    bool killed = false;  // ended by us after the time limit
    int status = -1;      // exit status, -1 when it did not exit normally
    std::string out;
};

void EndChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Starts program with args (no shell: every text is one argument as it stands), stdin from
// /dev/null, stderr dropped (GTK's warnings), and collects stdout. With a limit, a child that
// is still running limitSeconds after the start is ended.
RunResult Run(const std::string& program, const std::vector<std::string>& args, int limitSeconds) {
    RunResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // nothing else of ours (sockets, the store's files) reaches the child
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    result.started = true;

    using Clock = std::chrono::steady_clock;
    const bool limited = limitSeconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    char buffer[4096];
    for (;;) {
        int waitMs = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result.killed = true;
                break;
            }
            waitMs = static_cast<int>(left);
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        int n = ::poll(&p, 1, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.killed = true;
            break;
        }
        if (n == 0) continue;
        ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        result.out.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    if (result.killed) {
        EndChild(pid);
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Outcome OutcomeOf(const RunResult& r) {
    if (!r.started) return Outcome::Unavailable;
    if (r.killed || r.status == kZenityTimeout) return Outcome::TimedOut;
    if (r.status == kZenityOk) return Outcome::Confirmed;
    if (r.status == kZenityCancel) return Outcome::Cancelled;
    return Outcome::Unavailable;
}

std::string DropFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A file filter: "<patterns> | <patterns>". zenity splits the patterns at blanks; every piece
// stays inside this one argument, whatever the types hold.
std::string FileFilter(const std::vector<std::string>& types) {
    std::string patterns;
    for (const std::string& type : types) {
        if (type.empty()) continue;
        std::string pattern = "*." + type;
        std::string upper = pattern;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        // the file chooser matches patterns with letter case; the panels take both forms
        if (!patterns.empty()) patterns += ' ';
        patterns += pattern;
        if (upper != pattern) patterns += ' ' + upper;
    }
    if (patterns.empty()) return "";
    return patterns + " | " + patterns;
}

void AddFileArguments(std::vector<std::string>& args, const std::string& title, const std::string& folder,
                      const std::vector<std::string>& types) {
    if (!title.empty()) args.push_back("--title=" + title);
    if (!folder.empty()) {
        // a trailing "/" makes the chooser open the folder rather than select it in its parent
        args.push_back("--filename=" + (folder.back() == '/' ? folder : folder + "/"));
    }
    std::string filter = FileFilter(types);
    if (!filter.empty()) args.push_back("--file-filter=" + filter);
}

int LimitWithGrace(int seconds) { return seconds > 0 ? seconds + kTimeLimitGraceSeconds : 0; }

// zenity gives a list dialog a fixed size of its own, in which a fourth row already lies below
// the fold and a long site is cut; the window is sized to show the text lines and every row.
constexpr int kListWidth = 420;
constexpr int kListFrameHeight = 150;  // the heading, the buttons and the borders
constexpr int kListLineHeight = 22;    // one text line or one row at the desktop's usual font

int ListHeight(size_t textLines, size_t rows) {
    size_t lines = textLines + rows;
    if (lines > 30) lines = 30;  // a long list scrolls instead of outgrowing the screen
    return kListFrameHeight + kListLineHeight * static_cast<int>(lines);
}

} // namespace

std::string EscapeZenityText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

std::string ZenityDialogs::FindProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/zenity";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

FilesAnswer ZenityDialogs::OpenFiles(const OpenFilesRequest& request) {
    std::vector<std::string> args{"--file-selection"};
    if (request.multiple) {
        // one path a line: "|", zenity's own separator, may be part of a file name
        args.push_back("--multiple");
        args.push_back("--separator=\n");
    }
    AddFileArguments(args, request.title, request.initialFolder, request.types);
    RunResult r = Run(program_, args, 0);
    FilesAnswer answer;
    answer.outcome = OutcomeOf(r);
    if (answer.outcome != Outcome::Confirmed) return answer;
    std::string out = DropFinalNewline(r.out);
    size_t start = 0;
    while (start <= out.size() && !out.empty()) {
        size_t end = request.multiple ? out.find('\n', start) : std::string::npos;
        if (end == std::string::npos) end = out.size();
        if (end > start) answer.paths.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    if (answer.paths.empty()) answer.outcome = Outcome::Cancelled;
    return answer;
}

PathAnswer ZenityDialogs::SaveFile(const SaveFileRequest& request) {
    std::vector<std::string> args{"--file-selection", "--save"};
    AddFileArguments(args, request.title, request.initialFolder, request.types);
    RunResult r = Run(program_, args, 0);
    PathAnswer answer;
    answer.outcome = OutcomeOf(r);
    if (answer.outcome != Outcome::Confirmed) return answer;
    answer.path = DropFinalNewline(r.out);
    if (answer.path.empty()) answer.outcome = Outcome::Cancelled;
    return answer;
}

ListAnswer ZenityDialogs::ChooseFromList(const ListRequest& request) {
    std::vector<std::string> args{"--list", "--radiolist"};
    if (!request.title.empty()) args.push_back("--title=" + request.title);
    std::string text;
    for (const std::string& line : request.texts) {
        if (!text.empty()) text += '\n';
        text += EscapeZenityText(line);
    }
    if (!text.empty()) args.push_back("--text=" + text);
    if (!request.okLabel.empty()) args.push_back("--ok-label=" + request.okLabel);
    if (!request.cancelLabel.empty()) args.push_back("--cancel-label=" + request.cancelLabel);
    if (request.timeLimitSeconds > 0) args.push_back("--timeout=" + std::to_string(request.timeLimitSeconds));
    size_t textLines = request.texts.size();
    for (const std::string& line : request.texts) {
        textLines += static_cast<size_t>(std::count(line.begin(), line.end(), '\n'));
    }
    args.push_back("--width=" + std::to_string(kListWidth));
    args.push_back("--height=" + std::to_string(ListHeight(textLines, request.rows.size())));
    // the radio column, a hidden row number that zenity prints back, and the row's text
    args.push_back("--column=");
    args.push_back("--column=#");
    args.push_back("--column=" + request.column);
    args.push_back("--hide-column=2");
    args.push_back("--print-column=2");
    // the rows are data, never options
    args.push_back("--");
    for (size_t i = 0; i < request.rows.size(); ++i) {
        args.push_back("FALSE");
        args.push_back(std::to_string(i));
        args.push_back(request.rows[i]);
    }
    RunResult r = Run(program_, args, LimitWithGrace(request.timeLimitSeconds));
    ListAnswer answer;
    answer.outcome = OutcomeOf(r);
    if (answer.outcome != Outcome::Confirmed) return answer;
    std::string out = DropFinalNewline(r.out);
    char* end = nullptr;
    errno = 0;
    long row = out.empty() ? -1 : std::strtol(out.c_str(), &end, 10);
    bool valid = !out.empty() && errno == 0 && end && *end == '\0' && row >= 0 &&
                 row < static_cast<long>(request.rows.size());
    answer.row = valid ? static_cast<int>(row) : -1;
    return answer;
}

} // namespace kv::dialogs
