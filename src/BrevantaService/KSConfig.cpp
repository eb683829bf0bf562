#include "BrevantaService/KSConfig.h"

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrevantaService/KSConfigLock.h"
#include "BrevantaService/KSLog.h"
#include "Pub/FileCalls.h"
#include "Pub/IniFile.h"
#include "Pub/ReaderWriterLock.h"
#include "Pub/Util.h"
#include "Pub/WinTypes.h"
#include "platform/runloop/RunLoop.h"

long long g_log_file_max_size = kDefaultLogFileMaxSize;
std::string g_work_path;
std::string g_log_path;
std::string g_cache_path;
std::string g_init_file;
char g_szIniFile[1024] = {};
std::string g_log_file;
std::string g_logs_file;
std::string g_strSecurityExceptionFile;
std::string g_exe_file;
std::string g_module_path;

signed char g_bEnableScannerAccessAuth = TRUE;
signed char g_bEnableFileAccessAuth = TRUE;
signed char g_bEnableWebcamAccessAuth = TRUE;
signed char g_bEnableCORSAll = FALSE;
signed char gIfScanningProcess = FALSE;
signed char g_bServiceStopped = FALSE;

namespace ksconfig {

CReaderWriterLock& WriteLogLock() {
    static CReaderWriterLock lock;
    return lock;
}

namespace {
std::atomic<unsigned> g_forkGeneration{0};
// The file's level as a question may take it without the level's lock (see GetLogLevelInLocal):
// bit 63 marks it valid, bits 32 to 62 hold the descriptor of the folder's watch, the low 32
// bits the level. A forked child shares the parent's watch, whose news the parent takes, and
// starts without one.
constexpr uint64_t kQuickValid = uint64_t{1} << 63;
std::atomic<uint64_t> g_quickLevel{0};
// The configuration file that the quick level belongs to; never freed (see FileLevel::paths).
std::atomic<const std::string*> g_quickPath{nullptr};
void ForgetQuickLevel() { g_quickLevel.store(0); }
void CountForkInChild() {
    g_forkGeneration.fetch_add(1);
    ForgetQuickLevel();
}
// Counting starts before any descriptor is kept: the first line or level look asks.
const bool g_countsForks = pthread_atfork(nullptr, nullptr, CountForkInChild) == 0;
}  // namespace

unsigned ForkGeneration() {
    (void)g_countsForks;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

}  // namespace ksconfig

void SetExeFile(const char* path) { g_exe_file = path ? path : ""; }
void SetModulePath(const std::string& path) { g_module_path = path; }
std::string GetExeFile() { return g_exe_file; }
std::string GetModulePath() { return g_module_path; }
std::string GetCachePath() { return g_cache_path; }
std::string GetSecurityExceptionFile() { return g_strSecurityExceptionFile; }

signed char GetEnableScannerAccessAuth() { return g_bEnableScannerAccessAuth; }
signed char GetEnableFileAccessAuth() { return g_bEnableFileAccessAuth; }
signed char GetEnableWebcamAccessAuth() { return g_bEnableWebcamAccessAuth; }
signed char GetEnableCORSAll() { return g_bEnableCORSAll; }
signed char GetIfServiceStopped() { return g_bServiceStopped; }

void SetIfScanningProcess(bool scanning) { gIfScanningProcess = scanning ? TRUE : FALSE; }
bool GetIfScanningProcess() { return gIfScanningProcess != FALSE; }

namespace {

constexpr size_t kValueBuffer = 2048;
constexpr const char* kSection = "KS";
constexpr const char* kWorkFolderVariable = "KOVRANE_WORK_FOLDER";
constexpr const char* kWorkFolderName = "kovrane-service";
// Stands for a key that the file does not have; no value read from a line can hold it.
constexpr const char* kMissingKey = "\n";

// A log file that cannot be written gets a name of its own instead: a random number in
// parentheses before the extension. The new name is not tried.
std::string WritableLogName(const std::string& folder, const std::string& name) {
    std::string path = folder + name;
    if (FILE* file = fopen(path.c_str(), "ab")) {
        fclose(file);
        return path;
    }
    std::string number = "(" + std::to_string(rand()) + ")";
    size_t dot = name.rfind('.');
    std::string renamed = dot == std::string::npos ? name + number : name.substr(0, dot) + number + name.substr(dot);
    return folder + renamed;
}

// The user's own work folder, ending in "/": the folder that the environment names, else the
// service's folder in the user's data folder. The executable's folder is not used: installed
// in a system folder it is not the user's to write. "" when no folder can be named.
std::string WorkFolderPath() {
    std::string folder;
    const char* chosen = getenv(kWorkFolderVariable);
    if (chosen && *chosen) {
        folder = chosen;
        if (folder[0] != '/') {
            // A worker may run elsewhere; a relative name is taken from where the service starts.
            char here[kValueBuffer] = {};
            if (!getcwd(here, sizeof here)) return "";
            folder = std::string(here) + "/" + folder;
        }
    } else {
        char data[1024] = {};
        if (!CUtil::GetAppliationFolder(data, FALSE)) return "";
        CUtil::TrimWindowsFileName(data);
        folder = std::string(data) + "/" + kWorkFolderName;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder == "/" ? folder : folder + "/";
}

// Makes folder and every missing folder above it with mode 0700; answers the errno of the
// first step that failed, 0 when the folder is there.
int MakePrivateFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Whether a file can be made in folder; answers the errno of the failure, or 0.
int CheckWritable(const std::string& folder) {
    std::string probe = folder + ".kvwrite-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) return errno;
    close(fd);
    unlink(probe.c_str());
    return 0;
}

bool WorkFolderFails(const std::string& folder, int error) {
    fprintf(stderr,
            "Kovrane: the work folder \"%s\" cannot be made or written (%s). Set %s to a folder "
            "that this user can write.\n",
            folder.c_str(), strerror(error), kWorkFolderVariable);
    return false;
}

// A permission switch keeps its safe value unless the file says the other word, "TRUE" or
// "FALSE" in any case with blanks around it; a value that is neither also keeps it, with a
// line in the log, since "1" or "on" may well have been meant as the other way.
signed char ReadSwitch(const char* key, bool safeValue) {
    std::string value = GetConfigurationfromInitFile(key, kMissingKey, nullptr);
    if (value == kMissingKey) return safeValue ? TRUE : FALSE;
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    std::string word = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    if (strcasecmp(word.c_str(), "TRUE") == 0) return TRUE;
    if (strcasecmp(word.c_str(), "FALSE") == 0) return FALSE;
    LogErr("Configuration key %s has the value \"%s\", which is neither TRUE nor FALSE; it stays %s.", key,
           value.c_str(), safeValue ? "TRUE" : "FALSE");
    return safeValue ? TRUE : FALSE;
}

// The log size bound: a positive whole number of bytes, else the default.
long long ReadLogFileMaxSize() {
    std::string value = GetConfigurationfromInitFile("LogFileMaxSize", "", nullptr);
    char* end = nullptr;
    errno = 0;
    long long bytes = strtoll(value.c_str(), &end, 10);
    if (value.empty() || errno != 0 || bytes <= 0 || (end && *end != '\0')) return kDefaultLogFileMaxSize;
    return bytes;
}

}  // namespace

std::string GetConfigurationfromInitFile(const std::string& key, const char* defaultValue, const char* section) {
    char value[kValueBuffer] = {};
    char fallback[kValueBuffer] = {};
    lstrcpyn(fallback, defaultValue ? defaultValue : "", sizeof fallback);
    CAutoReadLockT<CReaderWriterLock> guard(&ksconfig::WriteLogLock());
    GetPrivateProfileStringA(section ? section : kSection, key.c_str(), fallback, value, sizeof value,
                             g_init_file.c_str());
    return value;
}

int GetConfigurationfromInitFile(const std::string& key, const char* defaultValue) {
    std::string value = GetConfigurationfromInitFile(key, defaultValue, nullptr);
    return strcasecmp(value.c_str(), "TRUE") == 0 ? TRUE : FALSE;
}

int SetConfigurationToInitFile(const std::string& key, const std::string& value, const char* section) {
    CAutoWriteLockT<CReaderWriterLock> guard(&ksconfig::WriteLogLock());
    if (WritePrivateProfileStringA(section ? section : kSection, key.c_str(), value.c_str(), g_init_file.c_str()))
        return TRUE;
    LogErr("Set configuration to init file failed. Key = %s, Value = %s.", key.c_str(), value.c_str());
    return FALSE;
}

int SetConfigurationToInitFile(const std::string& key, int value, const char* section) {
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return SetConfigurationToInitFile(key, std::string(text), section);
}

namespace {

// What a watch on the configuration file's folder has seen since it was last asked.
enum class FolderNews { Quiet, Changed, Unwatched };

// Watches the folder of the configuration file. The kernel queues an event for every change
// made in the folder before the call that made it returns, so a queue found empty means that
// the file is as it was at the last look: the level read then still holds, and no look at the
// file is needed. A folder that cannot be watched (the user's watches used up, no folder) is
// looked at on every call instead.
class FolderWatch {
public:
    FolderNews Drain(const std::string& file) {
        // A bare file name (no slash) has no folder of its own to watch: it is looked at each time.
        const size_t slash = file.rfind('/');
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        const std::string folder = file.substr(0, nameStart);
        const char* name = file.c_str() + nameStart;
        // A forked child shares the parent's queue; reading it would take the parent's news.
        if (fd_ >= 0 && (owner_ != ksconfig::ForkGeneration() || folder != folder_)) Drop();
        if (folder != folder_) {
            folder_ = folder;
            failed_ = false;
        }
        if (fd_ < 0) {
            if (failed_ || folder.empty() || !Start()) return FolderNews::Unwatched;
            return FolderNews::Changed;
        }
        alignas(inotify_event) char buffer[4096];
        bool quiet = true;
        for (;;) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            if (got <= 0) {
                // The queue itself is broken: no more trust in it.
                Drop();
                failed_ = true;
                return FolderNews::Unwatched;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A lost event or a watch that the folder's removal ended: watch afresh next time.
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) lost_ = true;
                // Other files of the folder are no news; the folder's own events (no name) are.
                if (event->len == 0 || std::strcmp(event->name, name) == 0) quiet = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (lost_) {
            Drop();
            return FolderNews::Changed;
        }
        return quiet ? FolderNews::Quiet : FolderNews::Changed;
    }

    // The queue's descriptor, -1 while there is none.
    int Descriptor() const { return fd_; }

private:
    bool Start() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (fd_ < 0 || inotify_add_watch(fd_, folder_.c_str(), changes) < 0) {
            Drop();
            failed_ = true;
            return false;
        }
        owner_ = ksconfig::ForkGeneration();
        return true;
    }
    void Drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        lost_ = false;
    }

    int fd_ = -1;
    unsigned owner_ = 0;
    std::string folder_;
    bool failed_ = false;
    bool lost_ = false;
};

// The file's level with the state of the file it was read from. Every log line asks for the
// level, and the file seldom changes: a quiet watch on its folder, else one stat, shows that it
// has not, and the parse is kept.
struct FileLevel {
    std::mutex mutex;
    FolderWatch watch;
    bool known = false;
    // Known through the watch: only a change that the watch reports ends it.
    bool watched = false;
    // Counts the drains that found changes. A level read after an older drain than the last one
    // that found a change may be the file's earlier content, and is not kept.
    unsigned long news = 0;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    int level = 0;
    // Every path that g_quickPath has named: a question that loaded one may still compare it.
    std::vector<std::unique_ptr<const std::string>> paths;
};

FileLevel& TheFileLevel() {
    static FileLevel* cache = new FileLevel;
    return *cache;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameState(const FileLevel& cache, const struct stat& info) {
    return cache.device == info.st_dev && cache.inode == info.st_ino && cache.size == info.st_size &&
           SameTime(cache.modified, info.st_mtim) && SameTime(cache.changed, info.st_ctim);
}

// A file's times move in clock ticks, so a file written a moment ago may be written again
// without its times showing it; its level is kept only once its last change lies this far
// back, after which any change moves them.
constexpr time_t kSettledSeconds = 2;

bool Settled(const struct stat& info) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - info.st_mtim.tv_sec > kSettledSeconds;
}

// Whether every change of the file shows in its folder: a plain file with no other name, not
// a link to a file elsewhere.
bool ChangesShowInFolder(const std::string& path) {
    struct stat own {};
    return lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1;
}

// Makes the level kept through the watch the quick level; the cache's lock is held.
void PublishQuickLevel(FileLevel& cache) {
    const int fd = cache.watch.Descriptor();
    if (fd < 0) return;
    const std::string* path = ksconfig::g_quickPath.load();
    if (path == nullptr || *path != cache.path) {
        cache.paths.push_back(std::make_unique<const std::string>(cache.path));
        path = cache.paths.back().get();
        ksconfig::g_quickPath.store(path);
    }
    ksconfig::g_quickLevel.store(ksconfig::kQuickValid | (static_cast<uint64_t>(fd) << 32) |
                                 static_cast<uint32_t>(cache.level));
}

// The common case without the lock: a level kept through the watch holds while the watch's
// queue is empty, which a poll shows without taking anything from it. The quick level is read
// again after the poll: a thread that drains the queue makes it invalid first, so one that
// took the news of an edit made before this poll has also made the level read before it stale.
bool QuickLevel(int& level) {
    const uint64_t quick = ksconfig::g_quickLevel.load();
    if ((quick & ksconfig::kQuickValid) == 0) return false;
    const std::string* path = ksconfig::g_quickPath.load();
    if (path == nullptr || *path != g_init_file) return false;
    pollfd watch{static_cast<int>((quick >> 32) & 0x7FFFFFFF), POLLIN, 0};
    int ready;
    while ((ready = poll(&watch, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready != 0 || ksconfig::g_quickLevel.load() != quick) return false;
    level = static_cast<int>(static_cast<uint32_t>(quick));
    return true;
}

}  // namespace

int GetLogLevelInLocal() {
    {
        int level;
        if (QuickLevel(level)) return level;
    }
    FileLevel& cache = TheFileLevel();
    FolderNews news;
    unsigned long drained;
    {
        // Drained before the file is looked at: a change made after this shows at the next call.
        // The quick level goes first: a question that finds the queue empty once this drain has
        // taken an edit's news must not answer with the level from before it.
        std::lock_guard<std::mutex> hold(cache.mutex);
        ksconfig::ForgetQuickLevel();
        news = cache.watch.Drain(g_init_file);
        if (news == FolderNews::Quiet && cache.known && cache.watched && cache.path == g_init_file) {
            PublishQuickLevel(cache);
            return cache.level;
        }
        // The news is taken from the queue now: the kept level stops counting at once, or
        // another thread that finds the queue empty before this one has read the file would
        // answer with the level from before the change.
        if (news == FolderNews::Changed) {
            ++cache.news;
            cache.known = false;
        }
        drained = cache.news;
    }
    // Taken before the read: a change made meanwhile differs from it, so the next call reads.
    struct stat before {};
    const bool seen = stat(g_init_file.c_str(), &before) == 0;
    // A level kept by the file's state alone holds while the state is the same. A level kept
    // through the watch is not checked so: the change that the watch reported may hide in the
    // same clock tick and size.
    if (seen) {
        std::lock_guard<std::mutex> hold(cache.mutex);
        if (cache.known && !cache.watched && cache.path == g_init_file && SameState(cache, before))
            return cache.level;
    }
    const bool watched = news != FolderNews::Unwatched && seen && ChangesShowInFolder(g_init_file);
    char value[64] = {};
    {
        CAutoReadLockT<CReaderWriterLock> guard(&ksconfig::WriteLogLock());
        GetPrivateProfileStringA(kSection, "LogLevel", "6", value, sizeof value, g_init_file.c_str());
    }
    const int level = atoi(value);
    std::lock_guard<std::mutex> hold(cache.mutex);
    cache.watched = watched && drained == cache.news;
    cache.known = cache.watched || (seen && Settled(before));
    if (cache.known) {
        cache.path = g_init_file;
        cache.device = before.st_dev;
        cache.inode = before.st_ino;
        cache.size = before.st_size;
        cache.modified = before.st_mtim;
        cache.changed = before.st_ctim;
        cache.level = level;
        if (cache.watched) PublishQuickLevel(cache);
    }
    return level;
}

bool InitProgramInfo() {
    static int state = 0;  // 1 ready, -1 failed: one attempt per process
    if (state != 0) return state > 0;
    state = -1;
    char module[1024] = {};
    CUtil::GetModulePath(module);
    const std::string modulePath = module;

    const std::string work = WorkFolderPath();
    if (work.empty()) {
        fprintf(stderr, "Kovrane: no work folder: %s is not set and the user has no home folder.\n",
                kWorkFolderVariable);
        return false;
    }
    int error = MakePrivateFolders(work);
    if (error == 0) error = CheckWritable(work);
    if (error != 0) return WorkFolderFails(work, error);

    g_work_path = work;
    g_log_path = g_work_path + "log/";
    g_cache_path = g_work_path + "cache/";
    g_init_file = g_work_path + "KSConfiguration.ini";
    lstrcpyn(g_szIniFile, g_init_file.c_str(), sizeof g_szIniFile);
    g_strSecurityExceptionFile = g_work_path + "brevanta.exception";
    g_exe_file = modulePath;

    CreateDirectory(g_cache_path.c_str(), nullptr);
    CreateDirectory(g_log_path.c_str(), nullptr);
    g_log_file = WritableLogName(g_log_path, "brs.log");
    g_logs_file = WritableLogName(g_log_path, "brss.log");
    // A queued call that fails on some thread's loop is an error of ours: it belongs in the log,
    // not on a standard error nobody reads.
    kv::runloop::SetReportSink([](const char* text) { LogErr("%s", text); });

    g_log_file_max_size = ReadLogFileMaxSize();
    int level = GetLogLevelInLocal();
    g_log_level.store(level);
    SetLogLevel(level);

    // Only the explicit word turns a prompt off or every origin on.
    g_bEnableScannerAccessAuth = ReadSwitch("EnableScannerAccessAuth", true);
    g_bEnableFileAccessAuth = ReadSwitch("EnableFileAccessAuth", true);
    g_bEnableWebcamAccessAuth = ReadSwitch("EnableWebcamAccessAuth", true);
    g_bEnableCORSAll = ReadSwitch("EnableCORSAll", false);
    state = 1;
    return true;
}
