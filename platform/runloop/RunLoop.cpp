#include "platform/runloop/RunLoop.h"

#include "platform/runloop/RefCounted.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace kv::runloop {

namespace detail {

// What a waiting caller blocks on until the call has run or can no longer run.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;

    void Finish(bool succeeded) {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        ok = succeeded;
        cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return done; });
        return ok;
    }
};

struct QueuedCall {
    Call call;
    std::shared_ptr<Completion> completion; // null when nobody waits
};

struct LoopState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<QueuedCall> queue;
    // Timers by due time; the identifier breaks ties in the order they were set.
    std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, Call> timers;
    std::thread::id owner;
    bool alive = true;
    std::uint64_t wakeups = 0;
};

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::LoopState;

std::atomic<ReportSink> g_sink{nullptr};
std::atomic<TimerId> g_nextTimer{1};

void Report(const std::string& text) {
    ReportSink sink = g_sink.load();
    if (sink) {
        sink(text.c_str());
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

bool IsProcessFirstThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// The main thread's loop exists before the main thread first looks at it, so that other
// threads can queue calls to it at any time.
struct MainRecord {
    std::mutex m;
    std::shared_ptr<LoopState> loop = std::make_shared<LoopState>();
    bool recorded = false;       // set by RecordMainThread
    bool claimed = false;        // the owning thread has taken the loop as its own
    std::thread::id id;          // valid when recorded or claimed
};

MainRecord& Main() {
    static MainRecord* record = new MainRecord(); // never destroyed: threads may outlive exit
    return *record;
}

std::atomic<bool> g_appRunning{false};
std::atomic<bool> g_appStopPending{false};

// Marks a thread's loop as ended when the thread finishes; calls still queued are dropped and
// their waiting callers released.
struct ThreadLoopHolder {
    std::shared_ptr<LoopState> loop;
    bool isMain = false;

    ~ThreadLoopHolder() {
        if (!loop || isMain) return;
        std::deque<detail::QueuedCall> dropped;
        {
            std::lock_guard<std::mutex> lock(loop->m);
            loop->alive = false;
            dropped.swap(loop->queue);
            loop->timers.clear();
        }
        for (auto& q : dropped) {
            if (q.completion) q.completion->Finish(false);
        }
    }
};

thread_local ThreadLoopHolder t_loop;

bool CurrentIsMain() {
    MainRecord& main = Main();
    std::lock_guard<std::mutex> lock(main.m);
    if (main.recorded || main.claimed) return main.id == std::this_thread::get_id();
    return IsProcessFirstThread();
}

std::shared_ptr<LoopState> CurrentLoopState() {
    if (t_loop.loop) return t_loop.loop;
    MainRecord& main = Main();
    bool isMain;
    {
        std::lock_guard<std::mutex> lock(main.m);
        isMain = (main.recorded || main.claimed) ? main.id == std::this_thread::get_id()
                                                 : IsProcessFirstThread();
        if (isMain) {
            main.claimed = true;
            main.id = std::this_thread::get_id();
        }
    }
    if (isMain) {
        t_loop.loop = main.loop;
        t_loop.isMain = true;
    } else {
        t_loop.loop = std::make_shared<LoopState>();
    }
    t_loop.loop->owner = std::this_thread::get_id();
    return t_loop.loop;
}

// Runs one call or timer with its own pool; a throwing call is reported, never passed on.
bool RunGuarded(const Call& call, const char* what) {
    AutoreleasePool pool;
    try {
        if (call) call();
        return true;
    } catch (const std::exception& e) {
        Report(std::string("RunLoop: ") + what + " failed: " + e.what());
    } catch (...) {
        Report(std::string("RunLoop: ") + what + " failed with an unknown exception");
    }
    return false;
}

// Runs at most one due timer or queued call. Returns true when it ran something.
bool RunOne(LoopState& loop) {
    Call timer;
    detail::QueuedCall queued;
    bool haveTimer = false;
    bool haveCall = false;
    {
        std::lock_guard<std::mutex> lock(loop.m);
        if (!loop.timers.empty() && loop.timers.begin()->first.first <= Clock::now()) {
            timer = std::move(loop.timers.begin()->second);
            loop.timers.erase(loop.timers.begin());
            haveTimer = true;
        } else if (!loop.queue.empty()) {
            queued = std::move(loop.queue.front());
            loop.queue.pop_front();
            haveCall = true;
        }
    }
    if (haveTimer) {
        RunGuarded(timer, "a delayed call");
        return true;
    }
    if (haveCall) {
        bool ok = RunGuarded(queued.call, "a queued call");
        if (queued.completion) queued.completion->Finish(ok);
        return true;
    }
    return false;
}

// The pump shared by every way of running a loop. stop is checked between calls and after
// every wake-up; the pump also ends at the deadline.
bool Pump(LoopState& loop, const std::function<bool()>& stop, Clock::time_point deadline) {
    for (;;) {
        // The wake count is read before the stop test: a thread that makes the test true and
        // then wakes this loop between the test and the wait below must still end the wait.
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(loop.m);
            seen = loop.wakeups;
        }
        if (stop && stop()) return true;
        if (RunOne(loop)) continue;
        std::unique_lock<std::mutex> lock(loop.m);
        if (!loop.queue.empty() ||
            (!loop.timers.empty() && loop.timers.begin()->first.first <= Clock::now())) {
            continue;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) return stop ? stop() : false;
        // Waits are cut into slices of at most an hour so that a far deadline never overflows
        // the clock arithmetic of the wait.
        Clock::time_point until = deadline - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : deadline;
        if (!loop.timers.empty() && loop.timers.begin()->first.first < until) {
            until = loop.timers.begin()->first.first;
        }
        loop.cv.wait_until(lock, until, [&] {
            return loop.wakeups != seen || !loop.queue.empty();
        });
    }
}

void Notify(LoopState& loop) {
    // Called with loop.m held.
    ++loop.wakeups;
    loop.cv.notify_all();
}

} // namespace

bool ThreadLoop::IsCurrent() const {
    // The calling thread may not have looked at its loop yet (the main thread's loop exists
    // before that), so take it now.
    return state_ && CurrentLoopState() == state_;
}

bool ThreadLoop::IsAlive() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->alive;
}

bool RecordMainThread() {
    MainRecord& main = Main();
    std::lock_guard<std::mutex> lock(main.m);
    std::thread::id self = std::this_thread::get_id();
    if (main.claimed && main.id != self) return false;
    main.recorded = true;
    main.id = self;
    return true;
}

bool IsMainThread() { return CurrentIsMain(); }

ThreadLoop CurrentThreadLoop() { return ThreadLoop(CurrentLoopState()); }

ThreadLoop MainThreadLoop() {
    if (CurrentIsMain()) return ThreadLoop(CurrentLoopState());
    MainRecord& main = Main();
    std::lock_guard<std::mutex> lock(main.m);
    return ThreadLoop(main.loop);
}

bool PerformOnThread(const ThreadLoop& target, Call call, bool wait) {
    LoopState* loop = target.State();
    if (!loop) return false;
    if (wait && target.IsCurrent()) return RunGuarded(call, "a call");
    std::shared_ptr<detail::Completion> completion;
    if (wait) completion = std::make_shared<detail::Completion>();
    {
        std::lock_guard<std::mutex> lock(loop->m);
        if (!loop->alive) return false;
        loop->queue.push_back(detail::QueuedCall{std::move(call), completion});
        Notify(*loop);
    }
    return completion ? completion->Wait() : true;
}

bool PerformOnMainThread(Call call, bool wait) {
    return PerformOnThread(MainThreadLoop(), std::move(call), wait);
}

TimerId PerformAfterDelay(Call call, double seconds) {
    std::shared_ptr<LoopState> loop = CurrentLoopState();
    if (seconds < 0) seconds = 0;
    TimerId id = g_nextTimer.fetch_add(1);
    Clock::time_point due =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::lock_guard<std::mutex> lock(loop->m);
    loop->timers.emplace(std::make_pair(due, id), std::move(call));
    Notify(*loop);
    return id;
}

bool CancelDelayedPerform(TimerId id) {
    std::shared_ptr<LoopState> loop = CurrentLoopState();
    std::lock_guard<std::mutex> lock(loop->m);
    for (auto it = loop->timers.begin(); it != loop->timers.end(); ++it) {
        if (it->first.second == id) {
            loop->timers.erase(it);
            return true;
        }
    }
    return false;
}

void RunFor(Clock::duration length) {
    std::shared_ptr<LoopState> loop = CurrentLoopState();
    Pump(*loop, nullptr, Clock::now() + length);
}

void RunFor(double seconds) {
    if (seconds < 0) seconds = 0;
    RunFor(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

bool RunUntil(const std::function<bool()>& done, Clock::duration limit) {
    std::shared_ptr<LoopState> loop = CurrentLoopState();
    return Pump(*loop, done, Clock::now() + limit);
}

void Wake(const ThreadLoop& target) {
    LoopState* loop = target.State();
    if (!loop) return;
    std::lock_guard<std::mutex> lock(loop->m);
    Notify(*loop);
}

bool AppRun() {
    if (!CurrentIsMain()) return false;
    bool expected = false;
    if (!g_appRunning.compare_exchange_strong(expected, true)) return false; // already running
    std::shared_ptr<LoopState> loop = CurrentLoopState();
    Pump(*loop, [] { return g_appStopPending.load(); }, Clock::time_point::max());
    g_appStopPending.store(false);
    g_appRunning.store(false);
    return true;
}

void AppStop() {
    g_appStopPending.store(true);
    Wake(ThreadLoop(Main().loop));
}

bool IsAppRunning() { return g_appRunning.load(); }

void SetReportSink(ReportSink sink) { g_sink.store(sink); }

} // namespace kv::runloop
