#include "platform/ml/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace platform::ml {

struct ThreadPool::Job {
    Job(std::size_t count, const Body& body) : count(count), body(body) {}

    // Takes indices until none are left; false when this thread found nothing to do.
    bool participate() {
        std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return false;
        const std::size_t slot = participants.fetch_add(1, std::memory_order_relaxed);
        for (; index < count; index = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                body(index, slot);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
            }
            if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                std::lock_guard lock(mutex);
                done.notify_all();
            }
        }
        return true;
    }

    bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }

    const std::size_t count;
    const Body& body;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> participants{0};
    std::atomic<std::size_t> finished{0};
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr error;
};

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

ThreadPool::ThreadPool(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear();
}

void ThreadPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        const auto job = jobs_.front();
        lock.unlock();
        job->participate();
        lock.lock();
        // Nothing is left to hand out: later arrivals need not look at this job again.
        const auto found = std::find(jobs_.begin(), jobs_.end(), job);
        if (found != jobs_.end()) jobs_.erase(found);
    }
}

void ThreadPool::parallelFor(std::size_t count, const Body& body) {
    if (count == 0) return;
    const auto job = std::make_shared<Job>(count, body);
    if (count > 1 && !workers_.empty()) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        if (count == 2) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
    }
    job->participate();
    {
        std::unique_lock lock(job->mutex);
        job->done.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == count; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace platform::ml
