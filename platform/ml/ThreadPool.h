#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ml {

// The one set of worker threads every network computes on. Predictions running at the same time share
// it, so the machine is never asked for more threads than it has, however many callers there are.
// OpenBLAS runs single-threaded inside each piece of work (see kernels::gemm).
class ThreadPool {
public:
    // The process-wide pool: one thread per processor, the calling thread counting as one.
    static ThreadPool& shared();

    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that may take part in one parallelFor: the workers and the caller.
    std::size_t concurrency() const { return workers_.size() + 1; }

    // Runs body(index, slot) for every index below count and returns when all have run. The caller works
    // too. `slot`, below concurrency(), is held by one thread at a time within this call, so it can pick
    // that thread's scratch buffer. The first exception a body throws is rethrown here once all have run.
    using Body = std::function<void(std::size_t index, std::size_t slot)>;
    void parallelFor(std::size_t count, const Body& body);

private:
    struct Job;

    void work();

    std::vector<std::jthread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
};

}  // namespace platform::ml
