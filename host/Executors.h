// Threads apart from the I/O threads for calls into the module. A module call may block for
// seconds (a command run at once, a worker start), so each connection gets a serial executor
// of its own: its calls run in order, one at a time, and never hold up another connection or
// an I/O thread. The executors share a pool that grows while every thread is busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::host {

using Job = std::function<void()>;

class WorkPool {
public:
    explicit WorkPool(std::size_t maxThreads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // False once the pool is stopping; the job then never runs.
    bool Submit(Job job);
    // Waits until no job is queued or running; false when the limit passed first.
    bool WaitIdle(std::chrono::milliseconds limit);
    // Ends the threads once the queued jobs have run; joins them.
    void Stop();

private:
    // One thread of the pool. A free thread waits on a signal of its own, and a job is handed
    // to it directly: waking it neither wakes the others nor makes it queue for the pool's lock
    // again before it can run the job.
    struct Worker {
        std::mutex lock;
        std::condition_variable wake;
        Job job;             // handed over with its lock held
        bool given = false;  // a job (or the stop) was handed over and not yet taken
        bool stop = false;
        std::thread thread;
        void Give(Job next, bool stopping);
    };

    void Run(Worker* self);
    // Under the lock: a free thread, or a new one, counted as running the job it is about to be
    // given; null when neither can take a job.
    Worker* TakeWorker();

    std::size_t const maxThreads_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;  // waiting while every thread is busy and no more may be made
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> free_;  // waiting for a job; the last one to become free first
    std::size_t running_ = 0;    // jobs running now, or handed over and about to run
    bool stopping_ = false;
};

class SerialExecutor : public std::enable_shared_from_this<SerialExecutor> {
public:
    static std::shared_ptr<SerialExecutor> Make(WorkPool& pool);
    // Queues the job behind the executor's earlier ones.
    void Post(Job job);

private:
    explicit SerialExecutor(WorkPool& pool) : pool_(pool) {}
    void Drain();

    WorkPool& pool_;
    std::mutex lock_;
    std::deque<Job> jobs_;
    bool draining_ = false;
};

}  // namespace kv::host
