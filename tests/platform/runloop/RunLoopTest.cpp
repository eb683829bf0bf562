#include "platform/runloop/MainThreadTest.h"
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kv::runloop;
using namespace std::chrono_literals;

namespace {

std::mutex g_reportsLock;
std::vector<std::string> g_reports;

void CollectReport(const char* text) {
    std::lock_guard<std::mutex> lock(g_reportsLock);
    g_reports.emplace_back(text);
}

} // namespace

TEST(RunLoop, TheTestThreadIsTheMainThread) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_TRUE(MainThreadLoop().IsCurrent());
    std::thread([] {
        EXPECT_FALSE(IsMainThread());
        EXPECT_FALSE(MainThreadLoop().IsCurrent());
        EXPECT_TRUE(CurrentThreadLoop().IsCurrent());
    }).join();
}

TEST(RunLoop, EightThreadsPerformAndWaitOnTheMainThreadOneAtATime) {
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 25;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> offMain{0};
    std::atomic<int> ran{0};
    RunWhileMainThreadPumps([&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < kCallsEach; ++i) {
                    int before = ran.load();
                    bool ok = PerformOnMainThread(
                        [&] {
                            if (inside.fetch_add(1) != 0) ++overlaps;
                            if (!IsMainThread()) ++offMain;
                            std::this_thread::yield();
                            ++ran;
                            inside.fetch_sub(1);
                        },
                        true);
                    EXPECT_TRUE(ok);
                    // The call has run by the time the caller goes on.
                    EXPECT_GT(ran.load(), before);
                }
            });
        }
        for (auto& c : callers) c.join();
    });
    EXPECT_EQ(ran.load(), kThreads * kCallsEach);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(offMain.load(), 0);
}

TEST(RunLoop, AWaitingCallFromTheTargetThreadRunsInline) {
    bool ran = false;
    // Nobody pumps: only an inline call can have run when the perform returns.
    EXPECT_TRUE(PerformOnMainThread([&] { ran = true; }, true));
    EXPECT_TRUE(ran);

    std::thread([] {
        int order = 0;
        EXPECT_TRUE(PerformOnThread(CurrentThreadLoop(), [&] { order = 1; }, true));
        EXPECT_EQ(order, 1);
    }).join();
}

TEST(RunLoop, ACallWithoutWaitingIsNeverRunInline) {
    std::vector<int> order;
    EXPECT_TRUE(PerformOnMainThread([&] { order.push_back(2); }, false));
    order.push_back(1);
    EXPECT_EQ(order, (std::vector<int>{1}));
    RunFor(0.0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Also from inside a call that the loop is running: the new call waits its turn.
    order.clear();
    PerformOnMainThread(
        [&] {
            PerformOnMainThread([&] { order.push_back(3); }, false);
            order.push_back(2);
        },
        false);
    order.push_back(1);
    RunFor(0.0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoop, QueuedCallsRunInTheOrderTheyWereQueued) {
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) PerformOnMainThread([&order, i] { order.push_back(i); }, false);
    RunFor(0.0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RunLoop, ADelayedCallFiresOnlyOnAThreadThatPumps) {
    std::atomic<bool> fired{false};
    std::thread::id firedOn;
    std::atomic<bool> setUp{false};
    std::atomic<bool> mayPump{false};
    std::thread worker([&] {
        PerformAfterDelay(
            [&] {
                firedOn = std::this_thread::get_id();
                fired = true;
            },
            0.01);
        setUp = true;
        while (!mayPump) std::this_thread::sleep_for(1ms);
        RunUntil([&] { return fired.load(); }, 10s);
    });
    while (!setUp) std::this_thread::sleep_for(1ms);
    // The main thread pumps, and the worker's time is long past: still nothing fires.
    std::this_thread::sleep_for(30ms);
    RunFor(0.02);
    EXPECT_FALSE(fired.load());
    std::thread::id workerId = worker.get_id();
    mayPump = true;
    worker.join();
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(firedOn, workerId);
}

TEST(RunLoop, ACancelledDelayedCallNeverFires) {
    bool fired = false;
    TimerId id = PerformAfterDelay([&] { fired = true; }, 0.0);
    EXPECT_TRUE(CancelDelayedPerform(id));
    EXPECT_FALSE(CancelDelayedPerform(id));
    RunFor(0.0);
    EXPECT_FALSE(fired);
}

TEST(RunLoop, DelayedCallsFireInDueOrder) {
    std::vector<int> order;
    PerformAfterDelay([&] { order.push_back(2); }, 0.02);
    PerformAfterDelay([&] { order.push_back(1); }, 0.0);
    RunUntil([&] { return order.size() == 2; }, 10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoop, ANestedPumpInsideAMainThreadCallReturns) {
    bool nestedRan = false;
    bool returned = false;
    std::chrono::steady_clock::duration pumped{};
    RunWhileMainThreadPumps([&] {
        EXPECT_TRUE(PerformOnMainThread(
            [&] {
                // Queued while this call runs; only a nested pump can run it before we return.
                PerformOnMainThread([&] { nestedRan = true; }, false);
                auto start = std::chrono::steady_clock::now();
                RunFor(0.1);
                pumped = std::chrono::steady_clock::now() - start;
                returned = true;
            },
            true));
    });
    EXPECT_TRUE(returned);
    EXPECT_TRUE(nestedRan);
    EXPECT_GE(pumped, 100ms);
}

TEST(RunLoop, AThrowingCallIsReportedAndItsWaitingCallerLearnsItFailed) {
    SetReportSink(CollectReport);
    {
        std::lock_guard<std::mutex> lock(g_reportsLock);
        g_reports.clear();
    }
    bool after = false;
    RunWhileMainThreadPumps([&] {
        EXPECT_FALSE(PerformOnMainThread([] { throw std::runtime_error("boom"); }, true));
        EXPECT_FALSE(PerformOnMainThread([] { throw 42; }, true));
        // The loop goes on serving calls.
        EXPECT_TRUE(PerformOnMainThread([&] { after = true; }, true));
    });
    // Inline calls are guarded the same way.
    EXPECT_FALSE(PerformOnMainThread([] { throw std::runtime_error("inline"); }, true));
    SetReportSink(nullptr);
    EXPECT_TRUE(after);
    std::lock_guard<std::mutex> lock(g_reportsLock);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_NE(g_reports[0].find("boom"), std::string::npos);
    EXPECT_NE(g_reports[2].find("inline"), std::string::npos);
}

TEST(RunLoop, CallsToAThreadThatHasEndedFail) {
    ThreadLoop gone;
    std::thread([&] { gone = CurrentThreadLoop(); }).join();
    EXPECT_FALSE(gone.IsAlive());
    EXPECT_FALSE(PerformOnThread(gone, [] {}, true));
    EXPECT_FALSE(PerformOnThread(gone, [] {}, false));
    EXPECT_FALSE(PerformOnThread(ThreadLoop(), [] {}, false));
}

TEST(RunLoop, AWaitingCallerIsReleasedWhenTheTargetEndsWithoutRunningIt) {
    ThreadLoop target;
    std::atomic<bool> ready{false};
    std::atomic<bool> queued{false};
    std::atomic<bool> ran{false};
    std::thread t([&] {
        target = CurrentThreadLoop();
        ready = true;
        while (!queued) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms); // ends without pumping
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    std::thread caller([&] {
        queued = true;
        EXPECT_FALSE(PerformOnThread(target, [&] { ran = true; }, true));
    });
    t.join();
    caller.join();
    EXPECT_FALSE(ran.load());
}

TEST(RunLoop, AppStopFromAnotherThreadEndsAppRun) {
    std::atomic<bool> callRan{false};
    std::thread stopper([&] {
        EXPECT_TRUE(PerformOnMainThread([&] { callRan = IsAppRunning(); }, true));
        EXPECT_FALSE(AppRun()); // only the main thread runs the application loop
        AppStop();
    });
    EXPECT_TRUE(AppRun());
    stopper.join();
    EXPECT_TRUE(callRan.load());
    EXPECT_FALSE(IsAppRunning());
}

TEST(RunLoop, AStopBeforeAppRunIsNotLost) {
    AppStop();
    EXPECT_TRUE(AppRun()); // returns at once
    // The stop was used up: the next run needs a stop of its own.
    PerformAfterDelay([] { AppStop(); }, 0.0);
    EXPECT_TRUE(AppRun());
}

TEST(RunLoop, TheMainLoopKeptByAnotherThreadRunsAWaitingCallFromMainInline) {
    ThreadLoop kept;
    std::thread([&] { kept = MainThreadLoop(); }).join();
    bool ran = false;
    EXPECT_TRUE(PerformOnThread(kept, [&] { ran = true; }, true));
    EXPECT_TRUE(ran);
}

// A thread that makes the stop test true and wakes the loop just after the pump has tested it
// (here the test itself does both, at its first look) must end the pump at once; a wake taken
// for an old one left the pump asleep until its limit (an open file panel waited an hour).
TEST(RunLoop, AWakeRightAfterTheStopTestEndsThePump) {
    bool done = false;
    ThreadLoop here = CurrentThreadLoop();
    auto const start = std::chrono::steady_clock::now();
    bool const ended = RunUntil(
        [&] {
            if (done) return true;
            done = true;
            Wake(here);
            return false;
        },
        60s);
    EXPECT_TRUE(ended);
    // Far below the limit, not a measure of speed: the pump must not have slept to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
