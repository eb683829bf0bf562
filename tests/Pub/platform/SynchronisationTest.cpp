#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Pub/PlatformLayer.h"
#include "../structures/Watchdog.h"

namespace {

bool SemaphoreNameExists(const std::string& name) {
    struct stat info {};
    return ::stat(("/dev/shm/sem." + name).c_str(), &info) == 0;
}

unsigned ShmMode(const std::string& name) {
    struct stat info {};
    if (::stat(("/dev/shm/sem." + name).c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

struct WaitCase {
    const char* what;
    signed char manual;
    int sets;           // SetEvent calls before the waits
    bool resetFirst;    // ResetEvent after the sets
    unsigned timeout;
    std::vector<int> answers;  // one per wait, in order
};

class EventWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(EventWaits, AnswerAsSignalled) {
    const WaitCase& c = GetParam();
    void* event = CreateEvent(nullptr, c.manual, 0, nullptr);
    ASSERT_NE(event, nullptr);
    for (int i = 0; i < c.sets; ++i) {
        ASSERT_EQ(SetEvent(event), TRUE);
    }
    if (c.resetFirst) {
        EXPECT_EQ(ResetEvent(event), TRUE);
    }
    for (size_t i = 0; i < c.answers.size(); ++i) {
        EXPECT_EQ(WaitForEvent(event, c.timeout), c.answers[i]) << "wait " << i;
    }
    CloseEvent(event);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventWaits,
    ::testing::Values(WaitCase{"auto_set_twice", 0, 2, false, 10, {0, 0, 258}},
                      WaitCase{"auto_never_set", 0, 0, false, 10, {258}},
                      WaitCase{"auto_zero_wait_sees_set", 0, 1, false, 0, {0, 258}},
                      WaitCase{"manual_stays_set", 1, 1, false, 10, {0, 0, 0, 0}},
                      WaitCase{"manual_zero_wait", 1, 1, false, 0, {0, 0}},
                      WaitCase{"manual_reset_after_two_sets", 1, 2, true, 10, {258}},
                      WaitCase{"auto_reset_after_two_sets", 0, 2, true, 10, {258}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Events, NullAnswers) {
    EXPECT_EQ(WaitForEvent(nullptr, 10), -1);
    EXPECT_EQ(WaitForEvent(nullptr, INFINITE_WAIT), -1);
    EXPECT_EQ(SetEvent(nullptr), FALSE);
    EXPECT_EQ(ResetEvent(nullptr), TRUE);
    CloseEvent(nullptr);
}

TEST(Events, InitiallySignalled) {
    void* event = CreateEvent(nullptr, 0, 1, nullptr);
    EXPECT_EQ(WaitForEvent(event, 0), 0);
    EXPECT_EQ(WaitForEvent(event, 0), 258);
    CloseEvent(event);
}

TEST(Events, ManualEventReleasesEveryWaiterAndLaterWaits) {
    void* event = CreateEvent(nullptr, 1, 0, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> started{0};
    std::vector<int> answers(3, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            ++started;
            answers[i] = WaitForEvent(event, INFINITE_WAIT);
        });
    }
    while (started < 3) {
        std::this_thread::yield();
    }
    ASSERT_EQ(SetEvent(event), TRUE);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(WaitForEvent(event, 0), 0);
    ResetEvent(event);
    EXPECT_EQ(WaitForEvent(event, 10), 258);
    CloseEvent(event);
}

// A set wakes every kind of sleeping waiter, and as many sets as waiters of an auto-reset
// event release each of them once, however the sets and the waits interleave.
struct WakeCase {
    const char* what;
    signed char manual;
    unsigned timeout;  // each waiter's; far longer than the watchdog allows
    int sets;
};

class SleepingWaiters : public ::testing::TestWithParam<WakeCase> {};

TEST_P(SleepingWaiters, EverySetIsSeenAndNoneTwice) {
    const WakeCase& c = GetParam();
    kvtest::RunWithWatchdog(c.what, [&] {
        void* event = CreateEvent(nullptr, c.manual, 0, nullptr);
        ASSERT_NE(event, nullptr);
        constexpr int kWaiters = 4;
        std::atomic<int> started{0};
        std::vector<int> answers(kWaiters, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                ++started;
                answers[static_cast<size_t>(i)] = WaitForEvent(event, c.timeout);
            });
        }
        kvtest::WaitUntil([&] { return started.load() == kWaiters; });
        Sleep(20);  // most are asleep by now; the answers do not depend on it
        for (int i = 0; i < c.sets; ++i) {
            EXPECT_EQ(SetEvent(event), TRUE);
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(answers, std::vector<int>(kWaiters, 0));
        EXPECT_EQ(WaitForEvent(event, 0), c.manual ? 0 : 258);
        CloseEvent(event);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, SleepingWaiters,
                         ::testing::Values(WakeCase{"auto_forever", 0, INFINITE_WAIT, 4},
                                           WakeCase{"auto_timed", 0, 600000, 4},
                                           WakeCase{"manual_forever_one_set", 1, INFINITE_WAIT, 1},
                                           WakeCase{"manual_timed_one_set", 1, 600000, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Events, ResetIsNeverUndoneByAWaiterGivingTheSignalBack) {
    kvtest::RunWithWatchdog("reset against waiters", [] {
        void* event = CreateEvent(nullptr, 1, 0, nullptr);
        ASSERT_NE(event, nullptr);
        std::atomic<bool> stop{false};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                while (!stop) WaitForEvent(event, 0);
            });
        }
        int undone = 0;
        for (int round = 0; round < 3000; ++round) {
            SetEvent(event);
            ResetEvent(event);
            // Only this thread sets, so after the reset nothing may be signalled.
            if (WaitForEvent(event, 0) != 258) ++undone;
        }
        stop = true;
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(undone, 0);
        CloseEvent(event);
    });
}

// A thread may be terminated while it waits; the event stays whole for everyone else.
struct CancelCase {
    const char* what;
    signed char manual;
    unsigned timeout;
};

struct OneWait {
    void* event = nullptr;
    unsigned timeout = 0;
    std::atomic<bool> entered{false};
    std::atomic<int> answer{99};
};

void* WaitOnce(void* argument) {
    auto* wait = static_cast<OneWait*>(argument);
    wait->entered = true;
    wait->answer = WaitForEvent(wait->event, wait->timeout);
    return nullptr;
}

class TerminatedWaiter : public ::testing::TestWithParam<CancelCase> {};

TEST_P(TerminatedWaiter, EndsAndLeavesTheEventUsable) {
    const CancelCase& c = GetParam();
    kvtest::RunWithWatchdog(c.what, [&] {
        void* event = CreateEvent(nullptr, c.manual, 0, nullptr);
        ASSERT_NE(event, nullptr);
        OneWait wait;
        wait.event = event;
        wait.timeout = c.timeout;
        void* thread = CreateThread(nullptr, 0, WaitOnce, &wait, 0, nullptr, nullptr);
        ASSERT_NE(thread, nullptr);
        kvtest::WaitUntil([&] { return wait.entered.load(); });
        Sleep(50);  // usually asleep in the wait by now; cancelled at its first chance otherwise
        EXPECT_EQ(TerminateThread(thread, 0), TRUE);
        EXPECT_EQ(WaitForThread(thread, INFINITE_WAIT), 0);
        CloseThread(thread);
        EXPECT_EQ(wait.answer.load(), 99);  // it never came back from the wait
        // The cancelled wait gave the event's guard back.
        std::thread other([&] { EXPECT_EQ(WaitForEvent(event, INFINITE_WAIT), 0); });
        EXPECT_EQ(SetEvent(event), TRUE);
        other.join();
        EXPECT_EQ(ResetEvent(event), TRUE);
        EXPECT_EQ(WaitForEvent(event, 0), 258);
        CloseEvent(event);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, TerminatedWaiter,
                         ::testing::Values(CancelCase{"auto_forever", 0, INFINITE_WAIT},
                                           CancelCase{"manual_forever", 1, INFINITE_WAIT},
                                           CancelCase{"manual_timed", 1, 600000}),
                         [](const auto& info) { return std::string(info.param.what); });

// Names of this process's generated events as the system lists them.
std::set<std::string> GeneratedEventNames() {
    std::set<std::string> names;
    std::string prefix = "sem.ce0" + std::to_string(getpid()) + "_";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        std::string file = entry.path().filename().string();
        if (file.rfind(prefix, 0) == 0) {
            names.insert(file.substr(4));
        }
    }
    return names;
}

// Watches the system's semaphore folder: a generated name is removed right after the open, so
// the folder's notifications are the only place where it can be seen.
class SemaphoreFolderWatch {
public:
    SemaphoreFolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_DELETE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SemaphoreFolderWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool Ready() const { return fd_ >= 0; }

    struct Seen {
        std::vector<std::string> created;  // in order, without the "sem." prefix
        std::set<std::string> deleted;
    };
    // What has happened since the last call to names that start with prefix. The notifications
    // of a finished call are queued before it returns, so nothing needs waiting for.
    Seen Take(const std::string& prefix) {
        Seen seen;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (char* at = buffer; at < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                std::string file = event->len > 0 ? std::string(event->name) : std::string();
                if (file.rfind("sem." + prefix, 0) == 0) {
                    if (event->mask & IN_CREATE) seen.created.push_back(file.substr(4));
                    if (event->mask & IN_DELETE) seen.deleted.insert(file.substr(4));
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_;
};

struct GeneratedName {
    unsigned pid = 0;
    unsigned number = 0;
    int seed = 0;
};

bool ParseEventName(const std::string& name, GeneratedName* parsed) {
    char rest = 0;
    return std::sscanf(name.c_str(), "ce0%u_%u_%d%c", &parsed->pid, &parsed->number, &parsed->seed, &rest) == 3;
}

std::string EventNamePrefix() { return "ce0" + std::to_string(getpid()) + "_"; }

// The semaphores that this process keeps from closed events are taken out by events held open
// for the scope, so that the next events with generated names are made afresh.
class KeptSemaphoresTaken {
public:
    explicit KeptSemaphoresTaken(SemaphoreFolderWatch& watch) {
        const std::string prefix = EventNamePrefix();
        watch.Take(prefix);
        for (int i = 0; i < 64; ++i) {
            void* event = CreateEvent(nullptr, 1, 0, nullptr);
            if (event == nullptr) break;
            held_.push_back(event);
            if (!watch.Take(prefix).created.empty()) break;  // made afresh: none is kept any more
        }
    }
    ~KeptSemaphoresTaken() {
        for (void* event : held_) CloseEvent(event);
    }
    KeptSemaphoresTaken(const KeptSemaphoresTaken&) = delete;
    KeptSemaphoresTaken& operator=(const KeptSemaphoresTaken&) = delete;

private:
    std::vector<void*> held_;
};

TEST(Events, GeneratedNamesAreConsecutiveAndNeverStayInTheSystem) {
    SemaphoreFolderWatch watch;
    ASSERT_TRUE(watch.Ready());
    SetGlobalSeed(4242);
    KeptSemaphoresTaken taken(watch);
    std::set<std::string> start = GeneratedEventNames();
    watch.Take(EventNamePrefix());
    void* first = CreateEvent(nullptr, 1, 0, nullptr);
    SemaphoreFolderWatch::Seen afterFirst = watch.Take(EventNamePrefix());
    void* second = CreateEvent(nullptr, 0, 0, nullptr);
    SemaphoreFolderWatch::Seen afterSecond = watch.Take(EventNamePrefix());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(afterFirst.created.size(), 1u);
    ASSERT_EQ(afterSecond.created.size(), 1u);
    const std::string firstName = afterFirst.created[0];
    const std::string secondName = afterSecond.created[0];
    GeneratedName one, two;
    ASSERT_TRUE(ParseEventName(firstName, &one)) << firstName;
    ASSERT_TRUE(ParseEventName(secondName, &two)) << secondName;
    EXPECT_EQ(one.pid, GetCurrentProcessId());
    EXPECT_EQ(one.seed, 4242);
    EXPECT_EQ(two.number, one.number + 1);
    EXPECT_LE(firstName.size(), 31u);
    // Gone from the system while the events are still open, and the events work on.
    EXPECT_EQ(afterFirst.deleted.count(firstName), 1u);
    EXPECT_EQ(afterSecond.deleted.count(secondName), 1u);
    EXPECT_EQ(GeneratedEventNames(), start);
    EXPECT_EQ(SetEvent(first), TRUE);
    EXPECT_EQ(WaitForEvent(first, 0), 0);
    EXPECT_EQ(WaitForEvent(second, 0), 258);
    CloseEvent(first);
    CloseEvent(second);
    EXPECT_EQ(GeneratedEventNames(), start);
    SetGlobalSeed(0);
}

// A process that was killed while its events were open leaves their names behind; a later
// process with the same id and seed must still get its events.
TEST(Events, NameLeftBehindByAnEndedProcessIsPassedOver) {
    SemaphoreFolderWatch watch;
    ASSERT_TRUE(watch.Ready());
    SetGlobalSeed(4343);
    const std::string prefix = EventNamePrefix();
    KeptSemaphoresTaken taken(watch);
    watch.Take(prefix);
    // Held open to the end: closed, it would be kept and the next event would reuse it.
    void* probe = CreateEvent(nullptr, 1, 0, nullptr);
    ASSERT_NE(probe, nullptr);
    SemaphoreFolderWatch::Seen seen = watch.Take(prefix);
    ASSERT_EQ(seen.created.size(), 1u);
    GeneratedName last;
    ASSERT_TRUE(ParseEventName(seen.created[0], &last));

    // The next two names this process would take, made as another process would have left them.
    std::vector<std::string> stale;
    for (unsigned step = 1; step <= 2; ++step) {
        std::string name = prefix + std::to_string(last.number + step) + "_4343";
        sem_t* left = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(left, SEM_FAILED) << name;
        sem_close(left);
        stale.push_back(name);
    }
    watch.Take(prefix);
    testing::internal::CaptureStdout();
    void* event = CreateEvent(nullptr, 0, 0, nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    seen = watch.Take(prefix);
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(seen.created.empty());
    GeneratedName used;
    ASSERT_TRUE(ParseEventName(seen.created.back(), &used));
    EXPECT_EQ(used.number, last.number + 3);
    if (event != nullptr) {
        EXPECT_EQ(SetEvent(event), TRUE);
        EXPECT_EQ(WaitForEvent(event, 0), 0);
        EXPECT_EQ(WaitForEvent(event, 0), 258);
        CloseEvent(event);
    }
    CloseEvent(probe);
    // Names that are not this process's own are left where they are.
    for (const std::string& name : stale) {
        EXPECT_TRUE(SemaphoreNameExists(name)) << name;
        sem_unlink(("/" + name).c_str());
    }
    SetGlobalSeed(0);
}

// A closed event's semaphore serves the next event with a generated name: no new name is made,
// and the new event starts as it asks and acts as its kind, whatever the closed one went through.
struct ReuseCase {
    const char* what;
    signed char closedManual;
    int closedSets;  // SetEvent calls on the closed event before its close
    signed char manual;
    signed char initial;
};

class ReusedEvents : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReusedEvents, StartAsAskedWithoutANewName) {
    const ReuseCase& c = GetParam();
    SemaphoreFolderWatch watch;
    ASSERT_TRUE(watch.Ready());
    const std::string prefix = EventNamePrefix();
    void* closed = CreateEvent(nullptr, c.closedManual, 0, nullptr);
    ASSERT_NE(closed, nullptr);
    for (int i = 0; i < c.closedSets; ++i) ASSERT_EQ(SetEvent(closed), TRUE);
    CloseEvent(closed);
    watch.Take(prefix);
    void* event = CreateEvent(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(watch.Take(prefix).created.empty()) << "a new name was made";
    const int set = WAIT_SIGNALLED;
    const int unset = WAIT_TIMED_OUT;
    EXPECT_EQ(WaitForEvent(event, 0), c.initial ? set : unset);
    EXPECT_EQ(WaitForEvent(event, 0), c.initial && c.manual ? set : unset);
    ResetEvent(event);
    EXPECT_EQ(WaitForEvent(event, 0), unset);
    EXPECT_EQ(SetEvent(event), TRUE);
    EXPECT_EQ(WaitForEvent(event, 0), set);
    EXPECT_EQ(WaitForEvent(event, 0), c.manual ? set : unset);
    CloseEvent(event);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReusedEvents,
    ::testing::Values(ReuseCase{"manual_set_then_auto", 1, 1, 0, 0}, ReuseCase{"auto_set_thrice_then_manual", 0, 3, 1, 0},
                      ReuseCase{"unset_then_manual_set", 0, 0, 1, 1},
                      ReuseCase{"auto_set_twice_then_auto_set", 0, 2, 0, 1},
                      ReuseCase{"manual_set_then_manual_set", 1, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// Threads that make, set and close events all at once never share a semaphore: each sees its
// own events start unset and its own sets alone.
TEST(Events, EventsMadeAndClosedOnManyThreadsAtOnceStayApart) {
    kvtest::RunWithWatchdog("events on many threads", [] {
        constexpr int kThreads = 6;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 2000; ++round) {
                    const signed char manual = static_cast<signed char>((round + t) % 2);
                    void* first = CreateEvent(nullptr, manual, 0, nullptr);
                    void* second = CreateEvent(nullptr, 1, 1, nullptr);
                    if (first == nullptr || second == nullptr) {
                        ++wrong;
                        break;
                    }
                    if (WaitForEvent(first, 0) != WAIT_TIMED_OUT) ++wrong;
                    SetEvent(first);
                    SetEvent(first);
                    if (WaitForEvent(second, 0) != WAIT_SIGNALLED) ++wrong;
                    CloseEvent(second);
                    if (WaitForEvent(first, 0) != WAIT_SIGNALLED) ++wrong;
                    CloseEvent(first);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

// A forked child shares the semaphores that existed at the fork. Neither side may then reuse
// one of them: a set that the child makes on its own new event, or on an event it took over
// from the parent, never reaches an event the parent makes after the fork.
TEST(Events, NoSemaphoreOfBeforeAForkServesALaterEvent) {
    kvtest::RunWithWatchdog("events across a fork", [] {
        CloseEvent(CreateEvent(nullptr, 0, 0, nullptr));  // kept for reuse
        void* live = CreateEvent(nullptr, 0, 0, nullptr);
        ASSERT_NE(live, nullptr);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(2);
            void* own = CreateEvent(nullptr, 0, 0, nullptr);
            if (own == nullptr) _exit(3);
            SetEvent(own);
            SetEvent(live);
            _exit(0);
        }
        CloseEvent(live);
        std::vector<void*> later;
        for (int i = 0; i < 4; ++i) {
            later.push_back(CreateEvent(nullptr, 0, 0, nullptr));
            ASSERT_NE(later.back(), nullptr);
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(go[0]);
        close(go[1]);
        for (void* event : later) {
            EXPECT_EQ(WaitForEvent(event, 0), WAIT_TIMED_OUT);
            CloseEvent(event);
        }
    });
}

TEST(Events, GivenNameIsCutAt31AndMustBeNew) {
    std::string name = "kvtest_" + std::to_string(getpid()) + "_event_name_that_is_long";
    void* event = CreateEvent(nullptr, 1, 0, name.c_str());
    ASSERT_NE(event, nullptr);
    std::string cut = name.substr(0, 31);
    EXPECT_TRUE(SemaphoreNameExists(cut));
    EXPECT_EQ(ShmMode(cut), 0600u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateEvent(nullptr, 1, 0, name.c_str()), nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("CreateEvent sem_open failed 17 name " + cut), std::string::npos) << printed;
    CloseEvent(event);
    EXPECT_FALSE(SemaphoreNameExists(cut));
}

TEST(Semaphores, WaitsAndNames) {
    std::string name = "kvtest_sem_" + std::to_string(getpid());
    void* semaphore = CreateSemaphore(nullptr, 0, 100, name.c_str());
    ASSERT_NE(semaphore, nullptr);
    EXPECT_TRUE(SemaphoreNameExists(name));
    EXPECT_EQ(ShmMode(name), 0600u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateSemaphore(nullptr, 0, 1, name.c_str()), nullptr);  // names are never shared
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sem_open failed 17\n");
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), -1);
    EXPECT_EQ(WaitForSemaphone(semaphore, 20), -1);
    EXPECT_EQ(ReleaseSemaphore(semaphore, 5, nullptr), TRUE);  // posts once, whatever the count
    EXPECT_EQ(WaitForSemaphone(semaphore, 20), 0);
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), -1);
    std::thread releaser([&] {
        Sleep(20);
        ReleaseSemaphore(semaphore, 1, nullptr);
    });
    EXPECT_EQ(WaitForSemaphone(semaphore, INFINITE_WAIT), 0);
    releaser.join();
    CloseSemaphore(semaphore);
    EXPECT_FALSE(SemaphoreNameExists(name));
    EXPECT_EQ(WaitForSemaphone(nullptr, 0), -1);
}

TEST(Semaphores, GeneratedNameAndInitialCount) {
    void* semaphore = CreateSemaphore(nullptr, 2, 2, nullptr);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), 0);
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), 0);
    EXPECT_EQ(WaitForSemaphone(semaphore, 0), -1);
    CloseSemaphore(semaphore);
}

void* CountUnderLock(void* argument) {
    auto* pair = static_cast<std::pair<CRITICAL_SECTION*, long*>*>(argument);
    for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(pair->first);
        ++*pair->second;
        LeaveCriticalSection(pair->first);
    }
    return nullptr;
}

TEST(CriticalSections, GuardAndCounters) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long total = 0;
    std::pair<CRITICAL_SECTION*, long*> shared{&section, &total};
    void* a = CreateThread(nullptr, 0, CountUnderLock, &shared, 0, nullptr, nullptr);
    void* b = CreateThread(nullptr, 0, CountUnderLock, &shared, 0, nullptr, nullptr);
    EXPECT_EQ(WaitForThread(a, INFINITE_WAIT), 0);
    EXPECT_EQ(WaitForThread(b, INFINITE_WAIT), 0);
    CloseThread(a);
    CloseThread(b);
    EXPECT_EQ(total, 20000);
    DeleteCriticalSection(&section);

    int counter = 0;
    EXPECT_EQ(InterlockedIncrement(&counter), 1);
    EXPECT_EQ(InterlockedIncrement(&counter), 2);
    EXPECT_EQ(InterlockedDecrement(&counter), 1);
}

}  // namespace
