// The pool behind the connections' serial executors: many connections' jobs handed over at
// once, with fewer threads than connections and with more, each executor's jobs in order and
// never two of them at a time, every job once, and the pool idle and stopped afterwards.
#include "host/Executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::host {
namespace {

TEST(WorkPool, ManyConnectionsJobsRunOnceEachInTheirOwnOrder) {
    constexpr int kConnections = 8;
    constexpr int kJobs = 400;
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
        SCOPED_TRACE(threads);
        WorkPool pool(threads);
        struct Connection {
            std::shared_ptr<SerialExecutor> executor;
            std::atomic<bool> running{false};
            std::atomic<int> overlaps{0};
            std::mutex lock;
            std::vector<int> ran;
        };
        std::vector<Connection> connections(kConnections);
        for (Connection& c : connections) c.executor = SerialExecutor::Make(pool);
        std::vector<std::thread> senders;
        for (int i = 0; i < kConnections; ++i) {
            senders.emplace_back([&, i] {
                Connection& c = connections[i];
                for (int n = 0; n < kJobs; ++n) {
                    c.executor->Post([&c, n] {
                        if (c.running.exchange(true)) ++c.overlaps;
                        {
                            std::lock_guard<std::mutex> hold(c.lock);
                            c.ran.push_back(n);
                        }
                        if (n % 97 == 0) std::this_thread::yield();
                        c.running.store(false);
                    });
                    if (n % 50 == 0) std::this_thread::yield();
                }
            });
        }
        for (std::thread& sender : senders) sender.join();
        ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(30)));
        for (int i = 0; i < kConnections; ++i) {
            Connection& c = connections[i];
            std::lock_guard<std::mutex> hold(c.lock);
            ASSERT_EQ(c.ran.size(), static_cast<std::size_t>(kJobs)) << "connection " << i;
            for (int n = 0; n < kJobs; ++n) ASSERT_EQ(c.ran[n], n) << "connection " << i;
            EXPECT_EQ(c.overlaps.load(), 0) << "connection " << i;
        }
        pool.Stop();
        // Once stopped, a job is refused and never runs.
        std::atomic<bool> late{false};
        EXPECT_FALSE(pool.Submit([&late] { late = true; }));
        EXPECT_FALSE(late.load());
    }
}

}  // namespace
}  // namespace kv::host
