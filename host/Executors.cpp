#include "host/Executors.h"

#include "host/HostLog.h"

#include <exception>

namespace kv::host {

WorkPool::WorkPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkPool::~WorkPool() { Stop(); }

void WorkPool::Worker::Give(Job next, bool stopping) {
    {
        std::lock_guard<std::mutex> guard(lock);
        job = std::move(next);
        stop = stopping;
        given = true;
    }
    wake.notify_one();
}

WorkPool::Worker* WorkPool::TakeWorker() {
    Worker* worker = nullptr;
    if (!free_.empty()) {
        worker = free_.back();
        free_.pop_back();
    } else if (workers_.size() < maxThreads_) {
        // A new thread only when none is free: a blocked job must not make the next one wait.
        workers_.push_back(std::make_unique<Worker>());
        worker = workers_.back().get();
        worker->thread = std::thread([this, worker] { Run(worker); });
    } else {
        return nullptr;
    }
    ++running_;
    return worker;
}

bool WorkPool::Submit(Job job) {
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return false;
        worker = TakeWorker();
        if (worker == nullptr) {
            jobs_.push_back(std::move(job));
            return true;
        }
    }
    // Woken once the pool's lock is given back, so that the other connections' hand-overs and
    // the threads coming back do not wait for the wake-up call. The thread is no longer free
    // and waits for this job (a stop never goes to it), so nothing else can give it one.
    worker->Give(std::move(job), false);
    return true;
}

bool WorkPool::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, limit, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkPool::Stop() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // A busy thread sees the flag when its jobs are done; a free one is woken for it.
        for (Worker* worker : free_) worker->Give(nullptr, true);
        free_.clear();
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker->thread.joinable()) worker->thread.join();
}

void WorkPool::Run(Worker* self) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(self->lock);
            self->wake.wait(guard, [self] { return self->given; });
            self->given = false;
            if (self->stop) return;
            job = std::move(self->job);
        }
        for (;;) {
            job();  // serial executors catch what their jobs throw
            job = nullptr;
            bool idle = false;
            bool stop = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                    continue;
                }
                --running_;
                idle = running_ == 0;
                stop = stopping_;
                // Free again; a stop that comes later reaches it through the free list.
                if (!stop) free_.push_back(self);
            }
            if (idle) idle_.notify_all();
            if (stop) return;
            break;
        }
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
