#include "ProcessCommunication/PipeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "BrevantaService/KSLog.h"
#include "Pub/ProcessUser.h"

std::string get_temp_path()
{
    for (const char* variable : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

std::string GetPipeFolder()
{
    std::string folder = get_temp_path();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += '/';
    return folder + "kovranescan-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

namespace {

bool Refuse(const std::string& folder, int error, const char* why, int* out)
{
    if (out != nullptr) *out = error;
    if (g_enumLogLevel) Log(3, "socket folder %s refused: %s (%d)", folder.c_str(), why, error);
    return false;
}

bool CheckExisting(const std::string& folder, int* error)
{
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) {
        if (error != nullptr) *error = errno;
        return false;
    }
    // Anyone can make a folder of this name in a shared temporary folder before us; a socket
    // in it could then be replaced or watched, so only our own private folder will do.
    if (!S_ISDIR(info.st_mode)) return Refuse(folder, ENOTDIR, "not a folder", error);
    if (info.st_uid != geteuid()) return Refuse(folder, EPERM, "owned by another user", error);
    if ((info.st_mode & 07777) != 0700) return Refuse(folder, EPERM, "mode is not 0700", error);
    return true;
}

// Missing ancestors of the temporary folder are made with the process's usual mode.
bool MakeAncestors(const std::string& folder, int* error)
{
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            if (error != nullptr) *error = errno;
            if (g_enumLogLevel) Log(3, "socket folder %s: cannot make %s (%d)", folder.c_str(), part.c_str(), errno);
            return false;
        }
    }
    return true;
}

} // namespace

bool CheckPipeFolder(const std::string& folder, int* error)
{
    return CheckExisting(folder, error);
}

bool PreparePipeFolder(const std::string& folder, int* error)
{
    if (!MakeAncestors(folder, error)) return false;
    if (mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the check below wants exactly 0700.
        chmod(folder.c_str(), 0700);
    } else if (errno != EEXIST) {
        if (error != nullptr) *error = errno;
        if (g_enumLogLevel) Log(3, "socket folder %s: mkdir failed (%d)", folder.c_str(), errno);
        return false;
    }
    return CheckExisting(folder, error);
}

bool IsValidChannelName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

std::string GenerateChannelName()
{
    static std::atomic<int> counter;
    static std::once_flag seeded;
    std::call_once(seeded, [] { counter.store(std::rand()); });
    int number = counter.fetch_add(1) + 1;
    char login[1024] = "";
    GetLoginUser(login);
    char name[1200];
    std::snprintf(name, sizeof(name), "kovranescan_%s_%s_%d_%d", "13.2", login, static_cast<int>(getpid()), number);
    return name;
}

namespace {

// The decimal number that the text from..to holds whole (a sign allowed), or false.
bool WholeNumber(const char* from, const char* to, bool sign, long long* value)
{
    const char* at = from;
    if (sign && at < to && *at == '-') ++at;
    if (at == to || to - at > 10) return false;
    for (const char* digit = at; digit < to; ++digit)
        if (*digit < '0' || *digit > '9') return false;
    *value = std::strtoll(from, nullptr, 10);
    return true;
}

} // namespace

int ServiceIdInChannelName(const char* name)
{
    static const char prefix[] = "kovranescan_13.2_";
    if (name == nullptr || std::strncmp(name, prefix, sizeof prefix - 1) != 0) return 0;
    // The login may hold underscores itself: the two numbers are read from the end.
    const char* end = name + std::strlen(name);
    const char* counter = std::strrchr(name, '_');
    const char* start = name + sizeof prefix - 1;
    if (counter == nullptr || counter < start) return 0;
    const char* id = counter;
    while (id > start && id[-1] != '_') --id;
    if (id == start) return 0;  // no login before the id
    long long number = 0, pid = 0;
    if (!WholeNumber(counter + 1, end, true, &number) || !WholeNumber(id, counter, false, &pid)) return 0;
    return pid > 0 && pid <= 0x7fffffff ? static_cast<int>(pid) : 0;
}
