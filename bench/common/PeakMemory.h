// The memory that one run of some work adds at its peak, measured in a child process of its
// own, so that what the benchmark itself holds does not count.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace benchmemory {

// A field of /proc/self/status in kilobytes.
inline long StatusKb(char const* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t const n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
    }
    std::fclose(f);
    return value;
}

// The resident memory that one run of work adds at its peak, in kilobytes: measured in a
// child, after giving free heap back, from a peak mark reset just before the run.
inline double PeakKb(std::function<void()> const& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t const pid = fork();
    if (pid == 0) {
        close(fds[0]);
        malloc_trim(0);
        FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset) {
            std::fputs("5", reset);
            std::fclose(reset);
        }
        long const before = StatusKb("VmRSS");
        work();
        long const peak = StatusKb("VmHWM");
        double const kb = reset && before >= 0 && peak >= 0 ? static_cast<double>(peak - before) : -1;
        ssize_t const written = write(fds[1], &kb, sizeof kb);
        _exit(written == sizeof kb ? 0 : 1);
    }
    close(fds[1]);
    double kb = -1;
    if (pid > 0 && read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return kb;
}

}  // namespace benchmemory
