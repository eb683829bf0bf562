#include "Pub/PlatformLayer.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

int g_iGlobalSeed = 0;

void SetGlobalSeed(int seed) { g_iGlobalSeed = seed; }

namespace {

constexpr std::size_t kMaxEventName = 31;
// Only the owner may open, post or wait on our semaphores.
constexpr mode_t kSemaphoreMode = 0600;

struct EventRecord {
    sem_t* semaphore;
    signed char manualReset;
    // A generated name is removed from the system right after the open: only this process uses
    // the event, and a process that is killed then leaves nothing behind.
    bool nameRemoved;
    // For a generated name: the forks this process had made before the semaphore was created.
    unsigned forks;
    char name[kMaxEventName + 1];
    // Guards the semaphore's changes and the waiters' sleep. A manual-reset event's take and
    // give-back happen in one piece against ResetEvent, so a reset is never undone by a waiter
    // that was just putting the signal back; and a set cannot slip in between a waiter's last
    // try and its sleep.
    pthread_mutex_t guard;
    // Waiters sleep here; every set wakes them all to try again. Timed on the monotonic clock.
    pthread_cond_t wake;
};

std::atomic<unsigned> g_eventCounter{0};
std::atomic<unsigned> g_semaphoreCounter{0};

sem_t* OpenExclusive(const char* name, unsigned initialCount) {
    return sem_open(name, O_CREAT | O_EXCL, kSemaphoreMode, initialCount);
}

// These failures go to standard output, not the log: the log itself is built on these calls.
__attribute__((format(printf, 1, 2))) void PrintFailure(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

bool IsForever(unsigned milliseconds) { return milliseconds >= INFINITE_WAIT; }

// Threads are cancelled while they sleep here; a frame without address-sanitizer guards leaves
// no poisoned stack behind when cancellation unwinds it.
__attribute__((no_sanitize("address"))) void SleepNanoseconds(std::int64_t nanoseconds) {
    timespec wanted{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    timespec rest{};
    while (nanosleep(&wanted, &rest) != 0 && errno == EINTR) {
        wanted = rest;
    }
}

// An event's guard held for a scope. Cancellation unwinds through it too: a thread cancelled
// in a condition wait has the mutex again when the unwinding starts, and gives it up here.
class GuardHold {
public:
    explicit GuardHold(pthread_mutex_t* guard) : guard_(guard) { pthread_mutex_lock(guard_); }
    ~GuardHold() { pthread_mutex_unlock(guard_); }
    GuardHold(const GuardHold&) = delete;
    GuardHold& operator=(const GuardHold&) = delete;

private:
    pthread_mutex_t* guard_;
};

timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool Reached(const timespec& deadline) {
    timespec now = MonotonicNow();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// A generated name that exists already was left behind by an ended process that had this
// process's id and seed; the next number is taken instead, a bounded number of times.
constexpr int kGeneratedNameAttempts = 64;

// Creates a semaphore under the generated name "<prefix><process id>_<number>_<seed>", each
// attempt with the next number of counter, and removes the name again at once: the semaphore
// is used only in this process, so nothing is left behind even when the process is killed.
// name holds the name last tried; errno tells why the last attempt failed.
sem_t* OpenUnderGeneratedName(const char* prefix, std::atomic<unsigned>& counter, unsigned initialCount,
                              char (&name)[kMaxEventName + 1]) {
    for (int attempt = 1;; ++attempt) {
        unsigned number = ++counter;
        std::snprintf(name, sizeof name, "%s%u_%u_%d", prefix, static_cast<unsigned>(getpid()), number,
                      g_iGlobalSeed);
        sem_t* semaphore = OpenExclusive(name, initialCount);
        if (semaphore != SEM_FAILED) {
            sem_unlink(name);
            return semaphore;
        }
        if (errno != EEXIST || attempt >= kGeneratedNameAttempts) {
            return SEM_FAILED;
        }
    }
}

// Semaphores of closed events that had generated names, drained to zero, kept for the next
// event with a generated name. Creating, naming, mapping and removing a semaphore took 45 us on
// a quiet machine and several times that on a loaded one, and a scanned page makes and closes
// several events. Each kept semaphore was created exclusively with mode 0600 under a generated
// name that is gone already, so no other process can open it.
// A forked child shares the mappings of the semaphores that existed at the fork: the child
// never takes one from the pool (it forgets the pool), and the parent never keeps or reuses a
// semaphore made before its latest fork, so a set in one process never reaches the other's
// later event.
class SemaphorePool {
public:
    // A kept semaphore with the count asked for, or nullptr when none is kept. forks tells the
    // forks made so far, taken before the caller creates a semaphore of its own instead.
    sem_t* Take(unsigned initialCount, unsigned* forks) {
        for (;;) {
            Kept kept{};
            {
                std::lock_guard<std::mutex> hold(mutex_);
                *forks = forks_;
                if (count_ == 0) return nullptr;
                kept = kept_[--count_];
                if (kept.forks == forks_ && (initialCount == 0 || sem_post(kept.semaphore) == 0)) {
                    return kept.semaphore;
                }
            }
            // Made before a fork, or its initial count could not be set: never used again.
            sem_close(kept.semaphore);
        }
    }

    // Keeps a closed event's semaphore, drained to zero; false when it is not kept and must be
    // closed. forks: the forks made before the semaphore was created.
    bool Keep(sem_t* semaphore, unsigned forks) {
        for (;;) {
            if (sem_trywait(semaphore) == 0) continue;
            if (errno == EAGAIN) break;
            if (errno != EINTR) return false;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        if (forks != forks_ || count_ == kKept) return false;
        kept_[count_++] = Kept{semaphore, forks};
        return true;
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }

    static SemaphorePool& Instance() {
        static SemaphorePool* pool = [] {
            // Registered before the pool is first used; the pool lives as long as the process.
            the_ = new SemaphorePool;
            pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
            return the_;
        }();
        return *pool;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Kept {
        sem_t* semaphore;
        unsigned forks;
    };

    // The pool's lock is held across a fork, so the child gets it free and the pool whole.
    static void BeforeFork() {
        the_->mutex_.lock();
        ++the_->forks_;
    }
    static void AfterForkInParent() { the_->mutex_.unlock(); }
    static void AfterForkInChild() {
        // The parent's semaphores stay mapped here; they are forgotten, never used or closed.
        the_->count_ = 0;
        the_->mutex_.unlock();
    }

    static inline SemaphorePool* the_ = nullptr;
    std::mutex mutex_;
    unsigned forks_ = 0;
    std::size_t count_ = 0;
    Kept kept_[kKept]{};
};

// Semaphores are handed out bare, so their names are kept here for the unlink on close.
struct SemaphoreNames {
    std::mutex mutex;
    std::map<sem_t*, std::string> names;
};
SemaphoreNames& TheSemaphoreNames() {
    static SemaphoreNames* names = new SemaphoreNames;
    return *names;
}

}  // namespace

// ---- events ----

namespace {

// How the name of a new event's semaphore comes about.
enum class EventName { Given, Generated, GivenAndPassing };

void* MakeEvent(signed char manualReset, signed char initialState, const char* name, EventName kind) {
    auto* record = new EventRecord;
    record->manualReset = manualReset ? 1 : 0;
    record->nameRemoved = kind != EventName::Given;
    record->forks = 0;
    const unsigned initialCount = initialState ? 1 : 0;
    record->name[0] = '\0';
    // A semaphore whose name goes at once may be a kept one; a name that stays must be made.
    sem_t* kept = kind == EventName::Given ? nullptr : SemaphorePool::Instance().Take(initialCount, &record->forks);
    if (kept != nullptr) {
        record->semaphore = kept;
    } else if (kind == EventName::Generated) {
        record->semaphore = OpenUnderGeneratedName("ce0", g_eventCounter, initialCount, record->name);
    } else {
        std::strncpy(record->name, name, kMaxEventName);
        record->name[kMaxEventName] = '\0';
        record->semaphore = OpenExclusive(record->name, initialCount);
        if (kind == EventName::GivenAndPassing && record->semaphore != SEM_FAILED) sem_unlink(record->name);
    }
    if (record->semaphore == SEM_FAILED) {
        PrintFailure("CreateEvent sem_open failed %d name %s\n", errno, record->name);
        delete record;
        return nullptr;
    }
    pthread_mutex_init(&record->guard, nullptr);
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&record->wake, &clock);
    pthread_condattr_destroy(&clock);
    return record;
}

}  // namespace

void* CreateEvent(void* /*security*/, signed char manualReset, signed char initialState, const char* name) {
    return MakeEvent(manualReset, initialState, name, name != nullptr ? EventName::Given : EventName::Generated);
}

void* CreateEventUnderPassingName(signed char manualReset, signed char initialState, const char* name) {
    if (name == nullptr) return nullptr;
    return MakeEvent(manualReset, initialState, name, EventName::GivenAndPassing);
}

std::size_t KeptEventSemaphores() { return SemaphorePool::Instance().Count(); }

int SetEvent(void* event) {
    if (event == nullptr) {
        return FALSE;
    }
    auto* record = static_cast<EventRecord*>(event);
    int error = 0;
    {
        GuardHold hold(&record->guard);
        if (sem_post(record->semaphore) != 0) {
            error = errno;
        } else {
            pthread_cond_broadcast(&record->wake);
        }
    }
    if (error != 0) {
        PrintFailure("SetEvent sem_post failed %d\n", error);
        return FALSE;
    }
    return TRUE;
}

int ResetEvent(void* event) {
    if (event == nullptr) {
        return TRUE;
    }
    auto* record = static_cast<EventRecord*>(event);
    GuardHold hold(&record->guard);
    for (;;) {
        if (sem_trywait(record->semaphore) == 0) {
            continue;
        }
        int error = errno;
        if (error == EAGAIN) {
            break;
        }
        SleepNanoseconds(50 * 1000000LL);
        PrintFailure("ResetEvent sem_trywait failed %d\n", error);
        // Only an interrupted try is worth repeating; any other failure would repeat for ever.
        if (error != EINTR) {
            break;
        }
    }
    return TRUE;
}

namespace {

// The wait proper: try, and when nothing is there sleep until the next set or the deadline.
// Each try and the sleep that follows it happen under the guard, and SetEvent posts and wakes
// under it too, so no set is missed. Threads are cancelled while they sleep here (see
// SleepNanoseconds for the sanitizer attribute); every local the sleep needs lives in this
// frame for that reason.
__attribute__((no_sanitize("address"))) int WaitOnRecord(EventRecord* record, unsigned milliseconds) {
    const bool forever = IsForever(milliseconds);
    // Taken before the first try: the time asked for counts from the call.
    const timespec deadline = forever ? timespec{} : MonotonicDeadlineAfter(milliseconds);
    GuardHold hold(&record->guard);
    for (;;) {
        // The try comes before the time check, so a zero wait still sees a set event.
        if (sem_trywait(record->semaphore) == 0) {
            if (record->manualReset) {
                sem_post(record->semaphore);
            }
            return WAIT_SIGNALLED;
        }
        int error = errno;
        if (error != EAGAIN && error != EINTR) {
            PrintFailure("[%d]WaitForEvent sem_trywait failed %d\n", static_cast<int>(getpid()), error);
            return WAIT_FAILED_RESULT;
        }
        if (forever) {
            pthread_cond_wait(&record->wake, &record->guard);
        } else if (Reached(deadline)) {
            return WAIT_TIMED_OUT;
        } else {
            pthread_cond_timedwait(&record->wake, &record->guard, &deadline);
        }
    }
}

}  // namespace

int WaitForEvent(void* event, unsigned milliseconds) {
    if (event == nullptr) {
        return WAIT_FAILED_RESULT;
    }
    return WaitOnRecord(static_cast<EventRecord*>(event), milliseconds);
}

void CloseEvent(void* event) {
    if (event == nullptr) {
        return;
    }
    auto* record = static_cast<EventRecord*>(event);
    if (!record->nameRemoved) {
        sem_close(record->semaphore);
        sem_unlink(record->name);
    } else if (!SemaphorePool::Instance().Keep(record->semaphore, record->forks)) {
        sem_close(record->semaphore);
    }
    pthread_cond_destroy(&record->wake);
    pthread_mutex_destroy(&record->guard);
    delete record;
}

// ---- semaphores ----

void* CreateSemaphore(void* /*security*/, int initialCount, int /*maximumCount*/, const char* name) {
    sem_t* semaphore = SEM_FAILED;
    int error = EINVAL;
    if (initialCount >= 0) {
        const unsigned count = static_cast<unsigned>(initialCount);
        char generated[kMaxEventName + 1];
        semaphore = name != nullptr ? OpenExclusive(name, count)
                                    : OpenUnderGeneratedName("Sem", g_semaphoreCounter, count, generated);
        error = errno;
    }
    if (semaphore == SEM_FAILED) {
        PrintFailure("sem_open failed %d\n", error);
        return nullptr;
    }
    if (name != nullptr) {
        // A given name stays until the close; a generated one is gone already.
        SemaphoreNames& names = TheSemaphoreNames();
        std::lock_guard<std::mutex> hold(names.mutex);
        names.names[semaphore] = name;
    }
    return semaphore;
}

int ReleaseSemaphore(void* semaphore, int /*count*/, int* /*previous*/) {
    if (semaphore == nullptr) {
        return FALSE;
    }
    if (sem_post(static_cast<sem_t*>(semaphore)) != 0) {
        PrintFailure("sem_post failed %d\n", errno);
        return FALSE;
    }
    return TRUE;
}

int WaitForSemaphone(void* semaphore, unsigned milliseconds) {
    if (semaphore == nullptr) {
        return WAIT_FAILED_RESULT;
    }
    auto* sem = static_cast<sem_t*>(semaphore);
    if (IsForever(milliseconds)) {
        for (;;) {
            if (sem_wait(sem) == 0) {
                return 0;
            }
            if (errno != EINTR) {
                // Nothing was taken, so the caller must not go on as if it had been.
                PrintFailure("sem_wait failed %d\n", errno);
                return WAIT_FAILED_RESULT;
            }
        }
    }
    unsigned step = milliseconds / 8 == 0 ? 1 : milliseconds / 8;
    unsigned long long used = 0;
    for (;;) {
        if (sem_trywait(sem) == 0) {
            return 0;
        }
        unsigned sleep = step;
        if (used + sleep > milliseconds) {
            sleep = static_cast<unsigned>(milliseconds - used);
        }
        used += sleep;
        SleepNanoseconds(static_cast<std::int64_t>(sleep) * 1000000LL);
        if (used >= milliseconds) {
            return WAIT_FAILED_RESULT;
        }
    }
}

void CloseSemaphore(void* semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    auto* sem = static_cast<sem_t*>(semaphore);
    std::string name;
    {
        SemaphoreNames& names = TheSemaphoreNames();
        std::lock_guard<std::mutex> hold(names.mutex);
        auto found = names.names.find(sem);
        if (found != names.names.end()) {
            name = found->second;
            names.names.erase(found);
        }
    }
    sem_close(sem);
    // Removing the name as well keeps the system's semaphore folder from filling up.
    if (!name.empty()) {
        sem_unlink(name.c_str());
    }
}

// ---- critical sections and counters ----

namespace {
void ReportMutexFailure(int result, const char* call) {
    if (result != 0) {
        PrintFailure("%s failed %d\n", call, result);
    }
}
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) { ReportMutexFailure(pthread_mutex_init(section, nullptr), "pthread_mutex_init"); }

void DeleteCriticalSection(CRITICAL_SECTION* section) { ReportMutexFailure(pthread_mutex_destroy(section), "pthread_mutex_destroy"); }

void EnterCriticalSection(CRITICAL_SECTION* section) { ReportMutexFailure(pthread_mutex_lock(section), "pthread_mutex_lock"); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { ReportMutexFailure(pthread_mutex_unlock(section), "pthread_mutex_unlock"); }

int InterlockedIncrement(int* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

int InterlockedDecrement(int* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

// ---- threads ----

namespace {

// What a handle cell cannot hold: whether its thread has been joined. A thread may be joined
// only once, so later waits answer from here and a joined thread is never cancelled.
struct ThreadState {
    pthread_t thread;
    bool joined = false;
    std::timed_mutex joining;  // one waiter joins at a time
};

struct ThreadTable {
    std::mutex mutex;
    std::map<void*, std::shared_ptr<ThreadState>> threads;
};
ThreadTable& TheThreadTable() {
    static ThreadTable* table = new ThreadTable;
    return *table;
}

std::shared_ptr<ThreadState> FindThread(void* handle) {
    ThreadTable& table = TheThreadTable();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto found = table.threads.find(handle);
    return found == table.threads.end() ? nullptr : found->second;
}

}  // namespace

void* CreateThread(void* /*security*/, unsigned long /*stackSize*/, void* (*routine)(void*), void* argument,
                   unsigned /*flags*/, unsigned* /*threadId*/, void* handleCell) {
    if (routine == nullptr) {
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    void* cell = handleCell != nullptr ? handleCell : std::malloc(THREAD_HANDLE_CELL_SIZE);
    if (cell == nullptr) {
        return nullptr;
    }
    {
        // Registered before the thread starts, so a wait made at once already finds it.
        ThreadTable& table = TheThreadTable();
        std::lock_guard<std::mutex> hold(table.mutex);
        if (pthread_create(&state->thread, nullptr, routine, argument) != 0) {
            if (cell != handleCell) {
                std::free(cell);
            }
            return nullptr;
        }
        std::memcpy(cell, &state->thread, sizeof(pthread_t));
        table.threads[cell] = state;
    }
    return cell;
}

int WaitForThread(void* thread, unsigned milliseconds) {
    if (thread == nullptr) {
        return WAIT_FAILED_RESULT;
    }
    std::shared_ptr<ThreadState> state = FindThread(thread);
    if (state == nullptr) {
        return WAIT_FAILED_RESULT;
    }
    const bool forever = IsForever(milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::timed_mutex> hold(state->joining, std::defer_lock);
    if (forever) {
        hold.lock();
    } else if (!hold.try_lock_until(deadline)) {
        return WAIT_TIMED_OUT;
    }
    if (state->joined) {
        return WAIT_SIGNALLED;
    }
    if (forever) {
        if (pthread_join(state->thread, nullptr) != 0) {
            return WAIT_FAILED_RESULT;
        }
        state->joined = true;
        return WAIT_SIGNALLED;
    }
    // There is no timed join in POSIX: poll for the end until the time has passed.
    for (;;) {
        int result = pthread_tryjoin_np(state->thread, nullptr);
        if (result == 0) {
            state->joined = true;
            return WAIT_SIGNALLED;
        }
        if (result != EBUSY) {
            return WAIT_FAILED_RESULT;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return WAIT_TIMED_OUT;
        }
        SleepNanoseconds(1000000LL);
    }
}

int TerminateThread(void* thread, int /*code*/) {
    if (thread == nullptr) {
        return 0;
    }
    std::shared_ptr<ThreadState> state = FindThread(thread);
    if (state == nullptr) {
        return 0;
    }
    std::lock_guard<std::timed_mutex> hold(state->joining);
    if (state->joined) {
        return 0;
    }
    return pthread_cancel(state->thread) == 0 ? TRUE : 0;
}

void CloseThread(void* thread) {
    if (thread == nullptr) {
        return;
    }
    std::shared_ptr<ThreadState> state;
    {
        ThreadTable& table = TheThreadTable();
        std::lock_guard<std::mutex> hold(table.mutex);
        auto found = table.threads.find(thread);
        if (found != table.threads.end()) {
            state = found->second;
            table.threads.erase(found);
        }
    }
    if (state != nullptr) {
        // Nobody can wait for it any more: let the system reclaim it when it ends.
        std::lock_guard<std::timed_mutex> hold(state->joining);
        if (!state->joined) {
            pthread_detach(state->thread);
        }
    }
    std::free(thread);
}

void ThreadExit() {}

namespace {

// The kernel's id of the calling thread, asked once per thread: every lock hand-over and log
// line needs it. A forked child's thread has an id of its own, so the child forgets the copy.
thread_local unsigned t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

}  // namespace

unsigned GetCurrentThreadId() {
    if (t_threadId == 0) {
        static const bool forgetsInChild = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
        (void)forgetsInChild;
        t_threadId = static_cast<unsigned>(gettid());
    }
    return t_threadId;
}

// ---- time ----

unsigned GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole 1/60-second ticks, then milliseconds, all in 64 bits before the final truncation.
    std::uint64_t ticks = static_cast<std::uint64_t>(now.tv_sec) * 60u +
                          static_cast<std::uint64_t>(now.tv_nsec) * 60u / 1000000000u;
    return static_cast<unsigned>(ticks * 1000u / 60u);
}

timespec MonotonicDeadlineAfter(unsigned milliseconds) {
    timespec at = MonotonicNow();
    at.tv_sec += static_cast<time_t>(milliseconds / 1000);
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

void Sleep(unsigned milliseconds) { SleepNanoseconds(static_cast<std::int64_t>(milliseconds) * 1000000LL); }

int GetSystemTime(_SYSTEMTIME* time) {
    if (time == nullptr) {
        return FALSE;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    time->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time->wDayOfWeek = 0;
    time->wDay = static_cast<uint16_t>(local.tm_mday);
    time->wHour = static_cast<uint16_t>(local.tm_hour);
    time->wMinute = static_cast<uint16_t>(local.tm_min);
    time->wSecond = static_cast<uint16_t>(local.tm_sec);
    time->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
    return TRUE;
}

// ---- process ----

unsigned GetCurrentProcessId() { return static_cast<unsigned>(getpid()); }

int GetLastError() { return errno; }

namespace {

// The open statistics file and the process that opened it, as one word: the pid above, the
// descriptor below. A forked child finds its parent's pid there and opens its own (the parent's
// descriptor would tell the parent's size).
std::atomic<uint64_t> g_statm{0};

int OwnStatmDescriptor() {
    const auto self = static_cast<uint32_t>(getpid());
    uint64_t held = g_statm.load(std::memory_order_acquire);
    if (held != 0 && static_cast<uint32_t>(held >> 32) == self) return static_cast<int>(held & 0xffffffffu);
    int descriptor = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    const uint64_t mine = static_cast<uint64_t>(self) << 32 | static_cast<uint32_t>(descriptor);
    for (;;) {
        if (g_statm.compare_exchange_weak(held, mine, std::memory_order_acq_rel)) return descriptor;
        if (held != 0 && static_cast<uint32_t>(held >> 32) == self) {
            // Another thread of this process opened one meanwhile.
            close(descriptor);
            return static_cast<int>(held & 0xffffffffu);
        }
    }
}

}  // namespace

// Asked with every page that joins the image buffer: the file stays open and is read again
// from its start (opening it each time cost tens of microseconds a page).
unsigned long long GetCurrentProcessVirtualMemSize() {
    const int statm = OwnStatmDescriptor();
    if (statm < 0) return 0;
    char text[128];
    const ssize_t got = pread(statm, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    text[got] = 0;
    unsigned long long totalPages = 0;
    unsigned long long residentPages = 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (std::sscanf(text, "%llu %llu", &totalPages, &residentPages) != 2 || pageSize <= 0) return 0;
    return residentPages * static_cast<unsigned long long>(pageSize);
}

int TerminateProcess(void* /*process*/, int /*code*/) {
    kill(getpid(), SIGKILL);
    return TRUE;
}

void* GetCurrentProcess() { return nullptr; }

void* GetModuleHandle(const char* /*name*/) { return nullptr; }

int CloseHandle(void* /*handle*/) { return TRUE; }

int CloseHandle(std::nullptr_t) { return TRUE; }

int IsBadReadPtr(const void* /*address*/, unsigned long /*size*/) { return FALSE; }
