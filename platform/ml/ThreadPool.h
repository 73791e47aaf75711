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
// How many of them one call may use is the caller's to say, not the process's: a Limit on the calling
// thread holds its jobs (and the jobs those start on the pool's threads) to that many threads, so two
// engines, models or predictions in one process each keep their own count. Without a Limit a call may
// use the pool's default, PARLO_THREADS for the shared pool.
//
// A decoding step hands the pool a few dozen small pieces of work in a row, so waking sleeping threads
// for each would cost more than the work. Workers that just finished keep looking for new work for a
// short while (pausing the core, yielding it every so often so a busy machine's other threads run), and
// only then sleep; callers likewise wait briefly before sleeping.
class ThreadPool {
public:
    // Environment variable that sets the shared pool's default thread count.
    static constexpr const char* threadsVariable = "PARLO_THREADS";

    // The process-wide pool, made by fromEnvironment() on first use.
    static ThreadPool& shared();
    // A pool as shared() makes it from the environment as it is now: one thread per processor this
    // process may run on (its CPU affinity), or PARLO_THREADS when that is more, the calling thread
    // counting as one; a call under no Limit may use PARLO_THREADS threads, else one per processor.
    static std::unique_ptr<ThreadPool> fromEnvironment();
    // The default thread count: PARLO_THREADS when set to a positive number, else the processors.
    static std::size_t defaultConcurrency();
    // A positive thread count read from a PARLO_THREADS value; nothing for anything else.
    static std::optional<std::size_t> parseThreads(std::string_view text);

    // `workers` threads besides the callers. A call under no Limit may use `defaultThreads` threads
    // (held to slotCount()), every slot when not given.
    explicit ThreadPool(std::size_t workers, std::optional<std::size_t> defaultThreads = std::nullopt);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that may take part in a parallelFor made now on the calling thread: the innermost Limit's
    // count, else the default, and never more than the workers and the caller.
    std::size_t concurrency() const;
    // What a call under no Limit may use.
    std::size_t defaultThreads() const { return defaultThreads_; }
    // Slots any parallelFor may hand out, whatever the limit: per-slot scratch is sized by this.
    std::size_t slotCount() const { return workers_.size() + 1; }

    // Holds the work started on this thread while it lives (parallelFor and start, on any pool, and the
    // work those start from the pool's threads) to `threads` threads, at least one. A Limit inside
    // another keeps to the smaller count; one made with nothing changes nothing. Lives on the stack.
    class Limit {
    public:
        explicit Limit(std::optional<std::size_t> threads);
        ~Limit();
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

        // The calling thread's innermost limit; nothing under none.
        static std::optional<std::size_t> current();

    private:
        std::size_t previous_;
    };

    // Counts, while it lives, the jobs started on this thread and inside them (the innermost Tally
    // counts): how many, the most threads one was allowed, and the most that ran pieces of one. Lets
    // tests see the threads a call really used. Jobs started under it end before it does.
    class Tally {
    public:
        Tally();
        ~Tally();
        Tally(const Tally&) = delete;
        Tally& operator=(const Tally&) = delete;

        std::size_t jobs() const { return jobs_.load(std::memory_order_relaxed); }
        std::size_t mostAllowed() const { return mostAllowed_.load(std::memory_order_relaxed); }
        std::size_t mostUsed() const { return mostUsed_.load(std::memory_order_relaxed); }

    private:
        friend class ThreadPool;
        void record(std::size_t allowed, std::size_t used);

        std::atomic<std::size_t> jobs_{0};
        std::atomic<std::size_t> mostAllowed_{0};
        std::atomic<std::size_t> mostUsed_{0};
        Tally* previous_;
    };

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

    // Guards the queue for the few instructions it takes to look at it: every worker looks when a job is
    // posted, and a mutex's sleeping waits made each of a decoding step's jobs cost some ten microseconds.
    class SpinLock {
    public:
        void lock();
        void unlock() { held_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> held_{false};
    };

    std::vector<std::jthread> workers_;
    const std::size_t defaultThreads_;
    SpinLock queueLock_;
    std::deque<Job*> jobs_;                 // guarded by queueLock_
    std::atomic<std::uint64_t> posted_{0};  // moved under queueLock_
    // Workers asleep for want of work wait on wake_ under sleepMutex_.
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::atomic<std::size_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace platform::ml
