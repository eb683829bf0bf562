#include "host/Executors.h"

#include "host/HostLog.h"

#include <exception>

namespace kv::host {

WorkPool::WorkPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::Submit(Job job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // A new thread only when none is free: a blocked job must not make the next one wait.
    if (waiting_ < jobs_.size() && threads_.size() < maxThreads_) threads_.emplace_back([this] { Run(); });
    wake_.notify_one();
    return true;
}

bool WorkPool::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, limit, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkPool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

void WorkPool::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        ++waiting_;
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (jobs_.empty()) return;  // stopping, nothing left
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        guard.unlock();
        job();  // serial executors catch what their jobs throw
        job = nullptr;
        guard.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

std::shared_ptr<SerialExecutor> SerialExecutor::Make(WorkPool& pool) {
    return std::shared_ptr<SerialExecutor>(new SerialExecutor(pool));
}

void SerialExecutor::Post(Job job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
        if (draining_) return;
        draining_ = true;
    }
    if (!pool_.Submit([self = shared_from_this()] { self->Drain(); })) {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.clear();
        draining_ = false;
    }
}

void SerialExecutor::Drain() {
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (jobs_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            HostLog(LogLevel::Error, "a module call failed: %s", e.what());
        } catch (...) {
            HostLog(LogLevel::Error, "a module call failed");
        }
    }
}

}  // namespace kv::host
