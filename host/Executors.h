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
    void Run();

    std::size_t const maxThreads_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;  // threads waiting for a job
    std::size_t running_ = 0;  // jobs running now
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
