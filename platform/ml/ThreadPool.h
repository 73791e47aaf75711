#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::ml {

// The one set of worker threads every network computes on. Predictions running at the same time share
// it, so the machine is never asked for more threads than it has, however many callers there are.
// OpenBLAS runs single-threaded inside each piece of work (see kernels::gemm).
//
// A decoding step hands the pool a few dozen small pieces of work in a row, so waking sleeping threads
// for each would cost more than the work. Workers that just finished keep looking for new work for a
// short while (pausing the core, yielding it every so often so a busy machine's other threads run), and
// only then sleep; callers likewise wait briefly before sleeping.
class ThreadPool {
public:
    // Environment variable that sets the shared pool's thread count.
    static constexpr const char* threadsVariable = "PARLO_THREADS";

    // The process-wide pool: PARLO_THREADS threads when set to a positive number, else one per
    // processor this process may run on (its CPU affinity); the calling thread counts as one.
    static ThreadPool& shared();
    // The thread count the shared pool is made with.
    static std::size_t defaultConcurrency();
    // A positive thread count read from a PARLO_THREADS value; nothing for anything else.
    static std::optional<std::size_t> parseThreads(std::string_view text);

    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that may take part in one parallelFor: the workers and the caller, or fewer when limited.
    std::size_t concurrency() const { return limit_.load(std::memory_order_relaxed); }
    // Lets at most `threads` threads (clamped to 1 ... workers + 1) take part in each parallelFor from now.
    void limitConcurrency(std::size_t threads);
    // Slots any parallelFor may hand out, whatever the limit: per-slot scratch is sized by this.
    std::size_t slotCount() const { return workers_.size() + 1; }

    // Runs body(index, slot) for every index below count and returns when all have run. The caller works
    // too. `slot`, below concurrency(), is held by one thread at a time within this call, so it can pick
    // that thread's scratch buffer. The first exception a body throws is rethrown here once all have run.
    using Body = std::function<void(std::size_t index, std::size_t slot)>;
    void parallelFor(std::size_t count, const Body& body);

private:
    struct Job;

public:
    // Work started now and waited for later: the workers take it up as they come free (before any work
    // queued after it), the thread that waits takes what is left. A network starts packing its next
    // weights this way while the work before them runs, so no thread waits at the end of either.
    class Pending {
    public:
        Pending();
        Pending(Pending&& other) noexcept;
        Pending& operator=(Pending&& other) noexcept;
        ~Pending();

        // Returns when every index has run; rethrows the first exception a body threw. Does nothing the
        // second time. A handle dropped without it waits as well, and its exception is lost.
        void wait();

    private:
        friend class ThreadPool;
        Pending(ThreadPool* pool, std::unique_ptr<Job> job);
        void finish();

        ThreadPool* pool_ = nullptr;
        std::unique_ptr<Job> job_;
    };
    // Queues body(index, slot) for every index below count; `slot` is as in parallelFor.
    Pending start(std::size_t count, Body body);

private:
    void work();
    // Puts a job with more than one seat in the queue and wakes sleeping workers for it.
    void post(Job& job);
    // After the caller's part of a posted job: waits for the others', takes the job off the queue and
    // waits until no worker looks at it any more.
    void retire(Job& job);
    // Waits a little for posted_ to move past `seen`; false when it did not.
    bool awaitPost(std::uint64_t seen) const;

    std::vector<std::jthread> workers_;
    std::atomic<std::size_t> limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    std::atomic<std::uint64_t> posted_{0};
    std::size_t sleepers_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace platform::ml
