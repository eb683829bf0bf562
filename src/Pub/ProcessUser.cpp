/*
 * Launches the worker program as a separate process, looks up the user's name and home folder, and
 * reduces web addresses to their origin. A launch builds the child's arguments, forks, turns the
 * child into the worker and leaves a detached thread to wait for its end. The name and home
 * lookups share one password database query, which backs up the login session and HOME where those
 * give nothing. The home folder found this way also replaces the "~" in path lists.
 */
#include "Pub/ProcessUser.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/Util.h"
#include "Pub/WinTypes.h"

namespace {

constexpr size_t kNameBuffer = 1024;

// Runs in the forked child only: nothing here takes a lock or allocates.
[[noreturn]] void BecomeWorker(const char* path, char* const* argv, int highestDescriptor) {
    // Descriptors 0 to 2 stay open, so the failure message below still has somewhere to go. The
    // loop runs only where close_range fails; without either, the worker would inherit the
    // service's open files and sockets.
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd <= highestDescriptor; ++fd) close(fd);
    // Returns only on failure, so the lines after it run only when the worker could not be
    // started.
    execv(path, argv);
    static const char failure[] = "execve failed: Something wrong with child !\n";
    ssize_t ignored = write(STDERR_FILENO, failure, sizeof failure - 1);
    (void)ignored;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, both of which the
    // child has copied from the service.
    _exit(127);
}

// Waits for one child so that it leaves no zombie behind; the service never waits for its
// workers itself.
void ReapWhenDone(pid_t child) {
    try {
        std::thread([child] {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child is reaped by nobody until this process ends.
    }
}

// Either out pointer may be null. The texts are copied because the entry's pointers lead into
// scratch, which ends with this call.
bool PasswordEntry(uid_t uid, std::string* name, std::string* home) {
    std::vector<char> scratch(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) != 0 || !found) return false;
    if (name) *name = found->pw_name ? found->pw_name : "";
    if (home) *home = found->pw_dir ? found->pw_dir : "";
    return true;
}

// Works in one pass from left to right and never searches inserted text again. The pattern must
// not be empty, or the search would find the same place for ever.
std::string ReplaceAfter(const std::string& text, const std::string& pattern, const std::string& replacement) {
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
        result.append(text, from, at - from);
        result += replacement;
        from = at + pattern.size();
    }
    result.append(text, from, std::string::npos);
    return result;
}

// Changes ASCII letters only, byte for byte, so a position found in the result is valid in the
// original text too.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return text;
}

}  // namespace

int CreateProcessAsCurrentLogonUser(char* executable, char* socketName, char*, char*, signed char, unsigned, char*,
                                    char*, _PPROCESS_INFORMATION* started, signed char, unsigned) {
    // The whole argument vector is made before the fork: the child may only exec.
    std::string path = executable ? executable : "";
    std::string socket = socketName ? socketName : "";
    std::string logSwitch = std::to_string(g_enumLogLevel);
    std::string module = GetModulePath();
    std::string scan = "scan", one = "1";
    // The pointers lead into the strings above, which must stay unchanged until the fork has given
    // the child its own copy.
    std::vector<char*> argv = {path.data(), scan.data(), socket.data(), one.data(),
                               one.data(),  logSwitch.data(), module.data(), nullptr};
    // A limit of 1024 gives 1023 as the highest descriptor; the upper bound of 65536 keeps the
    // fallback loop short where the limit is huge.
    long openMax = sysconf(_SC_OPEN_MAX);
    int highestDescriptor = static_cast<int>(std::clamp(openMax, 3L, 65536L)) - 1;

    pid_t child = fork();
    if (child == 0) BecomeWorker(path.c_str(), argv.data(), highestDescriptor);
    if (child < 0) {
        LogErr("fork() fialed(%d)", child);
        return FALSE;
    }
    if (started) {
        // Taken before the reaper exists: until it has waited, the id is still the child's.
        started->dwProcessId = static_cast<uint32_t>(child);
        started->nProcessDescriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    }
    ReapWhenDone(child);
    LogDebug("CreateProcessAsCurrentLogonUser return: %d", child);
    return TRUE;
}

void GetLoginUser(char* buffer) {
    if (!buffer) return;
    char name[kNameBuffer] = {};
    if (getlogin_r(name, sizeof name) == 0 && name[0]) {
        memcpy(buffer, name, kNameBuffer);
        return;
    }
    // No controlling terminal (a service started by the system): the password database knows
    // the user as well.
    std::string fromDatabase;
    // The strict comparison leaves room for the terminating zero: at most 1,023 characters are
    // copied.
    if (PasswordEntry(getuid(), &fromDatabase, nullptr) && !fromDatabase.empty() &&
        fromDatabase.size() < kNameBuffer) {
        memset(buffer, 0, kNameBuffer);
        memcpy(buffer, fromDatabase.data(), fromDatabase.size());
        return;
    }
    printf("getlogin_r failed.\n");
}

std::string GetCurrentUserName() {
    std::string name;
    PasswordEntry(geteuid(), &name, nullptr);
    return name;
}

std::string GetHomeDirectory() {
    std::string home;
    // An empty HOME counts as unset.
    const char* fromEnvironment = getenv("HOME");
    if (fromEnvironment && *fromEnvironment) home = fromEnvironment;
    else PasswordEntry(geteuid(), nullptr, &home);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

// With the home folder /home/u, "~/a,~/b" in double quotes becomes "/home/u/a,/home/u/b". A "~/"
// after any other character stays.
std::string DealWithMacHomeDir(const std::string& text) {
    std::string home = GetHomeDirectory();
    std::string result = ReplaceAfter(text, "\"~/", "\"" + home + "/");
    return ReplaceAfter(result, ",~/", "," + home + "/");
}

std::string GetFullDomain(const std::string& url) {
    if (url.empty() || Lower(url) == "null") return url;
    std::string lower = Lower(url);
    if (lower.find("http://") == std::string::npos && lower.find("https://") == std::string::npos) return "";
    size_t schemeEnd = lower.find("://");
    size_t authorityStart = schemeEnd + 3;
    // Without a slash after the authority, cut is npos and the whole address is kept.
    size_t cut = lower.find('/', authorityStart);
    std::string origin = url.substr(0, cut);

    // Only the host becomes ASCII labels: scheme, user part and port stay as they are.
    size_t hostStart = authorityStart;
    size_t at = origin.rfind('@');
    if (at != std::string::npos && at >= authorityStart) hostStart = at + 1;
    size_t hostEnd = origin.size();
    // A bracketed IPv6 address contains colons itself, so it is not split at one; the host then
    // runs to the end of the origin.
    if (origin.compare(hostStart, 1, "[") != 0) {
        size_t colon = origin.find(':', hostStart);
        if (colon != std::string::npos) hostEnd = colon;
    }
    std::string host = origin.substr(hostStart, hostEnd - hostStart);
    if (host.empty()) return origin;
    // The first call, without a buffer, yields the size for the second.
    int size = CUtil::IdnToAscii(host.c_str(), nullptr);
    if (size <= 0) return "";
    std::vector<char> ascii(static_cast<size_t>(size) + 1);
    if (CUtil::IdnToAscii(host.c_str(), ascii.data()) <= 0) return "";
    return origin.substr(0, hostStart) + ascii.data() + origin.substr(hostEnd);
}
