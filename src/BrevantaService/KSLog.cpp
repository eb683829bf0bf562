#include "BrevantaService/KSLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSConfigLock.h"
#include "Pub/FileCalls.h"
#include "Pub/PlatformLayer.h"
#include "Pub/ReaderWriterLock.h"
#include "Pub/Util.h"
#include "Pub/WinTypes.h"

int g_enumLogLevel = 0;
std::atomic<int> g_log_level_mem{0};
std::atomic<int> g_log_level{6};
const int g_default_log_level = 6;

namespace {

constexpr size_t kLogBridgeLimit = 1048576;
constexpr size_t kFormatSlack = 513;
constexpr int kAllTypesButNull = 14;
constexpr int kLevelEverything = 0xFFFF;

const char* TypeName(int type) {
    if (type & LOG_TYPE_NULL) return "NULL";
    if (type & LOG_TYPE_ERROR) return "Error";
    if (type & LOG_TYPE_INFO) return "Info";
    if (type & LOG_TYPE_DEBUG) return "Debug";
    return "";
}

int ProcessIdOnce() {
    static const int pid = static_cast<int>(GetCurrentProcessId());
    return pid;
}

// The raw OR of the run-time and the file's level decides; it is also kept as the last level.
bool LineIsDue(int type) {
    int raw = g_log_level_mem.load() | GetLogLevelInLocal();
    g_log_level.store(raw);
    return (type & raw) != 0;
}

int WriteDueLine(int type, const char* text, const unsigned char* data, int length);

// Formats a line that has been found due.
int FormatAndWrite(int type, const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int needed = _vscprintf(format, measure);
    va_end(measure);
    if (needed < 0) needed = 0;
    std::vector<char> buffer(static_cast<size_t>(needed) + kFormatSlack);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    return WriteDueLine(type, buffer.data(), nullptr, 0);
}

// Keeps the caller's errno across the call: a log line must not change what the caller sees.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    int value() const { return saved_; }

private:
    int saved_;
};

thread_local int t_errnoAtLineStart = 0;
thread_local int t_lineDepth = 0;

// The error number shown on an "Error" line is the one the caller had when it began the line,
// not what reading the configuration or formatting left behind.
class LineStart {
public:
    LineStart() {
        if (t_lineDepth++ == 0) t_errnoAtLineStart = keeper_.value();
    }
    ~LineStart() { --t_lineDepth; }

private:
    ErrnoKeeper keeper_;
};

bool WriteWhole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The log file stays open from line to line: opening and closing it cost more than the line.
// One is kept per process, for the path last written; a forked child opens its own.
struct KeptLog {
    std::mutex mutex;
    std::string path;
    int fd = -1;
    unsigned owner = 0;
    // The open file's identity: the path still names it while a stat of the path shows it.
    dev_t device = 0;
    ino_t inode = 0;
};

// The holder of the kept file's mutex is in a few quick system calls. A thread that sleeps on
// the mutex instead waits for a wake-up, which takes far longer than that on a busy machine,
// and makes the holder pay for waking it: a waiter first spins for this long.
constexpr auto kTurnSpin = std::chrono::microseconds(20);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void TakeTurn(std::mutex& mutex) {
    if (mutex.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + kTurnSpin;
    for (unsigned round = 1;; ++round) {
        for (int relax = 0; relax < 16; ++relax) CpuRelax();
        if (mutex.try_lock()) return;
        if (round % 8 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    mutex.lock();
}

KeptLog& TheKeptLog() {
    static KeptLog* kept = new KeptLog;
    return *kept;
}

void Forget(KeptLog& kept) {
    if (kept.fd >= 0) close(kept.fd);
    kept.fd = -1;
}

// Appends one line in one write. A file that the line would take past the size bound moves
// to "<path>.1" first (replacing an older one) and a new file starts. The threads of a process
// take turns by the kept file's mutex, the processes that share a log file (the workers share
// theirs) by an flock on it; one that finds the file at the path is no longer the one it has
// open knows that another has just moved or removed it, and opens the new one.
bool AppendLine(const std::string& path, const std::string& line) {
    KeptLog& kept = TheKeptLog();
    TakeTurn(kept.mutex);
    std::lock_guard<std::mutex> hold(kept.mutex, std::adopt_lock);
    if (kept.fd >= 0 && (kept.path != path || kept.owner != ksconfig::ForkGeneration())) Forget(kept);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (kept.fd < 0) {
            kept.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (kept.fd < 0) return false;
            struct stat opened {};
            if (fstat(kept.fd, &opened) != 0) {
                Forget(kept);
                return false;
            }
            kept.path = path;
            kept.owner = ksconfig::ForkGeneration();
            kept.device = opened.st_dev;
            kept.inode = opened.st_ino;
        }
        const int fd = kept.fd;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // While the path names the open file, its size there is the open file's size.
        struct stat named {};
        bool moved = stat(path.c_str(), &named) != 0 || named.st_ino != kept.inode || named.st_dev != kept.device;
        bool full = !moved && named.st_size > 0 &&
                    static_cast<long long>(named.st_size) + static_cast<long long>(line.size()) > g_log_file_max_size;
        if (!moved && full && rename(path.c_str(), (path + ".1").c_str()) == 0) moved = true;
        if (moved && attempt + 1 < 4) {
            flock(fd, LOCK_UN);
            Forget(kept);
            continue;
        }
        bool written = WriteWhole(fd, line);
        flock(fd, LOCK_UN);
        // The last attempt wrote where the file was; the next line looks for it afresh.
        if (moved) Forget(kept);
        return written;
    }
    return false;
}

// Writes a line whose type has been found due; its caller has begun the line (LineStart).
int WriteDueLine(int type, const char* text, const unsigned char* data, int length) {
    int errorNumber = t_errnoAtLineStart;

    _SYSTEMTIME now = CUtil::GetLocalTime();
    char header[512];
    snprintf(header, sizeof header, "[Process:%6d Thread:%6d] [%02d/%02d/%04d %02d:%02d:%02d.%03d] [%s]: ",
             ProcessIdOnce(), static_cast<int>(GetCurrentThreadId()), now.wMonth, now.wDay, now.wYear, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds, TypeName(type));

    std::string line = header;
    if (text) line += text;
    if (type & LOG_TYPE_ERROR) line += " GetLastError = " + std::to_string(errorNumber) + ".";
    line += '\n';
    if (data && length > 0) {
        line.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        line += '\n';
    }

    // AppendLine keeps the lines whole: its mutex keeps this process's threads apart and its
    // flock the processes. The configuration's lock is therefore not taken here; every line
    // would wait for the configuration readers and writers of all threads, and they for it.
    const std::string& path = GetIfScanningProcess() ? g_logs_file : g_log_file;
    if (path.empty()) return FALSE;
    return AppendLine(path, line) ? TRUE : FALSE;
}

}  // namespace

int WriteLog(int type, const char* format, va_list args) {
    LineStart start;
    if (!LineIsDue(type)) return TRUE;
    return FormatAndWrite(type, format ? format : "", args);
}

int WriteLog(int type, const char* text, const unsigned char* data, int length) {
    LineStart start;
    if (!LineIsDue(type)) return TRUE;
    return WriteDueLine(type, text, data, length);
}

int LogErr(const char* format, ...) {
    LineStart start;
    va_list args;
    va_start(args, format);
    int written = WriteLog(LOG_TYPE_ERROR, format, args);
    va_end(args);
    return written;
}

int LogInfo(const char* format, ...) {
    LineStart start;
    va_list args;
    va_start(args, format);
    int written = WriteLog(LOG_TYPE_INFO, format, args);
    va_end(args);
    return written;
}

int LogDebug(const char* format, ...) {
    LineStart start;
    va_list args;
    va_start(args, format);
    int written = WriteLog(LOG_TYPE_DEBUG, format, args);
    va_end(args);
    return written;
}

int Log(int type, const char* format, ...) {
    LineStart start;
    if (!format) return WriteLog(type == 3 ? LOG_TYPE_ERROR : LOG_TYPE_DEBUG, "", nullptr, 0);
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int needed = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t size = needed < 0 ? 1 : std::min(static_cast<size_t>(needed) + 1, kLogBridgeLimit);
    std::vector<char> buffer(size);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    size_t length = strlen(buffer.data());
    if (length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') buffer[length - 2] = '\0';
    return WriteLog(type == 3 ? LOG_TYPE_ERROR : LOG_TYPE_DEBUG, buffer.data(), nullptr, 0);
}

int UpdateLogLevel() {
    int memory = g_log_level_mem.load();
    int combined = memory | GetLogLevelInLocal();
    int level;
    if (combined == kLevelEverything || memory == kLevelEverything) {
        level = kAllTypesButNull;
    } else if (combined == 0) {
        level = g_default_log_level;
    } else if (combined >= 1 && combined <= kAllTypesButNull) {
        level = combined;
    } else {
        level = g_default_log_level;
        LogErr("Invalid Service Log Level value. Default log level value loaded.");
    }
    g_log_level.store(level);
    return level;
}

void SetLogLevel(int level) {
    SetConfigurationToInitFile("LogLevel", level, "KS");
    int normalised = UpdateLogLevel();
    g_enumLogLevel = normalised != 1 ? 1 : 0;
    LogDebug("Log Level = %d, %d.", normalised, g_log_level_mem.load());
}

int ChangeLogLevel(int level) {
    CAutoWriteLockT<CReaderWriterLock> guard(&ksconfig::WriteLogLock());
    g_log_level_mem.store(level);
    return UpdateLogLevel() == kAllTypesButNull ? TRUE : FALSE;
}
