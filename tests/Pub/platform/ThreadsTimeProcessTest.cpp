#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pub/PlatformLayer.h"

namespace {

struct Runner {
    std::atomic<bool> release{false};
    std::atomic<bool> running{true};
    pthread_t self{};
    unsigned kernelId = 0;
    unsigned reportedId = 0;
};

void* RunUntilReleased(void* argument) {
    auto* runner = static_cast<Runner*>(argument);
    runner->self = pthread_self();
    runner->kernelId = static_cast<unsigned>(syscall(SYS_gettid));
    runner->reportedId = GetCurrentThreadId();
    while (!runner->release) {
        Sleep(1);
    }
    runner->running = false;
    return nullptr;
}

TEST(Threads, TimedWaitLeavesTheThreadRunningAndEndedThreadIsJoinedOnce) {
    Runner runner;
    void* thread = CreateThread(nullptr, 0, RunUntilReleased, &runner, 0, nullptr, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForThread(thread, 10), 258);
    EXPECT_EQ(WaitForThread(thread, 0), 258);
    EXPECT_TRUE(runner.running);
    runner.release = true;
    EXPECT_EQ(WaitForThread(thread, INFINITE_WAIT), 0);
    EXPECT_FALSE(runner.running);
    EXPECT_EQ(WaitForThread(thread, 10), 0);
    EXPECT_EQ(WaitForThread(thread, INFINITE_WAIT), 0);
    EXPECT_EQ(TerminateThread(thread, 0), 0);  // an ended thread is not cancelled
    // The cell holds the whole thread value.
    EXPECT_EQ(std::memcmp(thread, &runner.self, sizeof(pthread_t)), 0);
    CloseThread(thread);
}

TEST(Threads, CallersCellAndKernelThreadIds) {
    Runner runner;
    void* cell = std::malloc(THREAD_HANDLE_CELL_SIZE);
    void* thread = CreateThread(nullptr, 0, RunUntilReleased, &runner, 0, nullptr, cell);
    EXPECT_EQ(thread, cell);
    runner.release = true;
    ASSERT_EQ(WaitForThread(thread, 5000), 0);
    EXPECT_EQ(std::memcmp(cell, &runner.self, sizeof(pthread_t)), 0);
    EXPECT_EQ(runner.reportedId, runner.kernelId);
    EXPECT_NE(runner.reportedId, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), static_cast<unsigned>(syscall(SYS_gettid)));
    CloseThread(thread);  // frees the caller's cell too
}

TEST(Threads, ForkedChildReportsItsOwnThreadId) {
    const unsigned parent = GetCurrentThreadId();
    EXPECT_EQ(parent, static_cast<unsigned>(syscall(SYS_gettid)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const unsigned own = GetCurrentThreadId();
        _exit(own == static_cast<unsigned>(syscall(SYS_gettid)) && own != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(GetCurrentThreadId(), parent);
}

void* SleepForever(void*) {
    for (;;) {
        Sleep(1000);
    }
    return nullptr;
}

TEST(Threads, TerminateCancelsAndNullHandles) {
    void* thread = CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(TerminateThread(thread, 1), TRUE);
    EXPECT_EQ(WaitForThread(thread, INFINITE_WAIT), 0);
    CloseThread(thread);

    EXPECT_EQ(WaitForThread(nullptr, 10), -1);
    EXPECT_EQ(TerminateThread(nullptr, 0), 0);
    CloseThread(nullptr);
    ThreadExit();
    int foreign = 0;
    EXPECT_EQ(WaitForThread(&foreign, 10), -1);
}

TEST(Threads, ClosedWithoutWaitDoesNotStopTheThread) {
    Runner runner;
    void* thread = CreateThread(nullptr, 0, RunUntilReleased, &runner, 0, nullptr, nullptr);
    CloseThread(thread);
    EXPECT_TRUE(runner.running);
    runner.release = true;
    while (runner.running) {
        std::this_thread::yield();
    }
}

void OnSignal(int) {}

TEST(Semaphores, BlockingWaitSurvivesSignalsAndTakesExactlyOne) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the wait itself sees the interruption
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    void* semaphore = CreateSemaphore(nullptr, 0, 1, nullptr);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<bool> released{false};
    std::atomic<int> answer{99};
    std::atomic<pthread_t> waiterThread{};
    std::thread waiter([&] {
        waiterThread = pthread_self();
        answer = WaitForSemaphone(semaphore, INFINITE_WAIT);
        EXPECT_TRUE(released.load());
    });
    while (waiterThread.load() == pthread_t{}) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 5; ++i) {
        Sleep(10);
        pthread_kill(waiterThread.load(), SIGUSR1);
    }
    EXPECT_EQ(answer.load(), 99);
    released = true;
    ReleaseSemaphore(semaphore, 1, nullptr);
    waiter.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), -1);
    CloseSemaphore(semaphore);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Events, TimedWaitIsNotShorterThanAsked) {
    void* event = CreateEvent(nullptr, 1, 0, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForEvent(event, 200), 258);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    CloseEvent(event);
}

TEST(Time, TickCountFollowsTheMonotonicClock) {
    unsigned first = GetTickCount();
    Sleep(100);
    unsigned second = GetTickCount();
    unsigned elapsed = second - first;  // unsigned difference, as callers take it
    EXPECT_GE(elapsed, 100u - 17u);     // one 1/60-second tick of rounding
    EXPECT_LT(elapsed, 2000u);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long expected = static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    EXPECT_NEAR(static_cast<double>(GetTickCount()), static_cast<double>(expected & 0xFFFFFFFFu), 100.0);
}

TEST(Time, SystemTimeIsLocalWithMilliseconds) {
    _SYSTEMTIME time{};
    time.wDayOfWeek = 77;
    EXPECT_EQ(GetSystemTime(&time), TRUE);
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(time.wYear, local.tm_year + 1900);
    EXPECT_EQ(time.wMonth, local.tm_mon + 1);
    EXPECT_EQ(time.wDay, local.tm_mday);
    EXPECT_EQ(time.wHour, local.tm_hour);
    EXPECT_EQ(time.wDayOfWeek, 0);
    EXPECT_LT(time.wMilliseconds, 1000);
    EXPECT_LT(time.wSecond, 61);
}

unsigned long long ResidentFromStatus() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST(Process, Facts) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<unsigned>(getpid()));
    errno = EACCES;
    EXPECT_EQ(GetLastError(), EACCES);
    unsigned long long resident = GetCurrentProcessVirtualMemSize();
    unsigned long long reference = ResidentFromStatus();
    ASSERT_GT(reference, 0u);
    EXPECT_GT(resident, reference / 2);
    EXPECT_LT(resident, reference * 2);
    std::vector<char> touched(64 << 20, 1);
    EXPECT_GT(GetCurrentProcessVirtualMemSize(), resident + (32 << 20));
    EXPECT_EQ(touched[12345], 1);

    EXPECT_EQ(GetCurrentProcess(), nullptr);
    EXPECT_EQ(GetModuleHandle("anything"), nullptr);
    EXPECT_EQ(IsBadReadPtr(nullptr, 10), FALSE);
}

// The size is read from a file kept open; a forked child must read its own, not its parent's.
TEST(Process, AForkedChildReadsItsOwnResidentSize) {
    constexpr size_t kRegion = 64u << 20;
    void* region = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    std::memset(region, 1, kRegion);
    const unsigned long long withRegion = GetCurrentProcessVirtualMemSize();
    ASSERT_GT(withRegion, kRegion);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent keeps its pages; only the child's resident size drops.
        munmap(region, kRegion);
        const unsigned long long without = GetCurrentProcessVirtualMemSize();
        _exit(without != 0 && without + kRegion / 2 < withRegion ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(GetCurrentProcessVirtualMemSize(), withRegion - kRegion / 2);
    munmap(region, kRegion);
    EXPECT_LT(GetCurrentProcessVirtualMemSize() + kRegion / 2, withRegion);
}

TEST(ProcessDeathTest, TerminateProcessKillsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TerminateProcess(nullptr, 3), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
