/*
 * Writes one timestamped line to standard error per call. The message and stamp are built in the
 * caller's own buffers, and only the output itself is serialised by a lock.
 */
#include "host/HostLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kv::host {

void HostLog(LogLevel level, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    // Cuts a message off after 2047 characters and still ends it with a NUL.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    // One clock reading feeds both seconds and milliseconds, so they belong together.
    auto const now = std::chrono::system_clock::now();
    std::time_t const seconds = std::chrono::system_clock::to_time_t(now);
    auto const millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // One write per line, so that lines of different threads do not interleave.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stderr, "%s.%03d kovrane-service[%d] %s: %s\n", stamp, static_cast<int>(millis),
                 static_cast<int>(::getpid()), level == LogLevel::Error ? "Error" : "Info", message);
    std::fflush(stderr);
}

}  // namespace kv::host
