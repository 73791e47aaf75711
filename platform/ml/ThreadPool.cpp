#include "platform/ml/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/sys/SystemInfo.h"

namespace platform::ml {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread keeps looking for work, or for its job's end, before it sleeps. Long enough to
// bridge the serial stretches between a decoding step's products and the uneven ends of an encoder
// window's products (waking a sleeping thread costs tens of microseconds, and an encoder window ended
// up sleeping and waking each thread hundreds of times), short enough not to matter to a machine that
// has other work.
constexpr auto spinTime = std::chrono::microseconds(1000);
// Pauses between looks at the clock; the core is yielded there too, so a busy machine's other threads
// are not starved by a spinning one.
constexpr unsigned pausesPerYield = 64;

// Calls done() until it is true or spinTime has passed; says which.
template <typename Done>
bool spinUntil(Done done) {
    const auto deadline = Clock::now() + spinTime;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        _mm_pause();
        if (i % pausesPerYield == 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }
}

// What work started on a thread carries to the threads that help with it: its limit (0: none) and the
// tally that counts it.
struct Carried {
    std::size_t limit = 0;
    ThreadPool::Tally* tally = nullptr;
};
thread_local Carried carried;

// Raises `most` to `value` if it is lower.
void raise(std::atomic<std::size_t>& most, std::size_t value) {
    std::size_t seen = most.load(std::memory_order_relaxed);
    while (seen < value && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

struct ThreadPool::Job {
    Job(std::size_t count, const Body& body, std::size_t seats) : count(count), seats(seats), body(body) {}
    // A started job keeps its own copy of the body.
    Job(std::size_t count, Body&& body, std::size_t seats)
        : count(count), seats(seats), owned(std::move(body)), body(owned) {}

    // Takes indices until none are left, unless every seat is taken already. The pieces run under the
    // limit and tally of the thread that made the job, whichever thread runs them.
    void participate() {
        if (closed()) return;
        const std::size_t slot = participants.fetch_add(1, std::memory_order_relaxed);
        if (slot >= seats) return;
        std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return;
        used.fetch_add(1, std::memory_order_relaxed);
        const Carried callers = std::exchange(carried, origin);
        for (; index < count; index = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                body(index, slot);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                complete.store(1, std::memory_order_release);
                complete.notify_all();
            }
        }
        carried = callers;
    }

    // Once every piece has run, on the thread that waits for the job; counts it once.
    void tell() {
        if (told || !origin.tally) return;
        told = true;
        origin.tally->record(seats, used.load(std::memory_order_relaxed));
    }

    // Nothing is left for a newcomer to do.
    bool closed() const {
        return next.load(std::memory_order_relaxed) >= count || participants.load(std::memory_order_relaxed) >= seats;
    }

    void awaitCompletion() {
        if (spinUntil([&] { return complete.load(std::memory_order_acquire) != 0; })) return;
        while (complete.load(std::memory_order_acquire) == 0) complete.wait(0, std::memory_order_acquire);
    }

    const std::size_t count;
    const std::size_t seats;
    const Body owned;
    const Body& body;
    const Carried origin = carried;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> participants{0};
    // Threads that ran at least one piece.
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<std::uint32_t> complete{0};
    // Workers that took this job from the queue and may still look at it.
    std::atomic<std::uint32_t> users{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    bool told = false;
};

std::optional<std::size_t> ThreadPool::parseThreads(std::string_view text) {
    std::size_t threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (error != std::errc() || end != text.data() + text.size() || threads == 0 || threads > 1024) {
        return std::nullopt;
    }
    return threads;
}

std::size_t ThreadPool::defaultConcurrency() {
    if (const char* value = std::getenv(threadsVariable)) {
        if (const auto threads = parseThreads(value)) return *threads;
    }
    return sys::usableProcessorCount();
}

std::unique_ptr<ThreadPool> ThreadPool::fromEnvironment() {
    const std::size_t threads = defaultConcurrency();
    // Threads for every processor even when the default is fewer, so a caller may ask for more.
    return std::make_unique<ThreadPool>(std::max(threads, sys::usableProcessorCount()) - 1, threads);
}

ThreadPool& ThreadPool::shared() {
    static const std::unique_ptr<ThreadPool> pool = fromEnvironment();
    return *pool;
}

ThreadPool::ThreadPool(std::size_t workers, std::optional<std::size_t> defaultThreads)
    : defaultThreads_(std::clamp<std::size_t>(defaultThreads.value_or(workers + 1), 1, workers + 1)) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(sleepMutex_);
        stopping_.store(true, std::memory_order_seq_cst);
    }
    wake_.notify_all();
    workers_.clear();
}

std::size_t ThreadPool::concurrency() const {
    return std::min(carried.limit != 0 ? carried.limit : defaultThreads_, slotCount());
}

ThreadPool::Limit::Limit(std::optional<std::size_t> threads) : previous_(carried.limit) {
    if (!threads) return;
    const std::size_t limit = std::max<std::size_t>(*threads, 1);
    carried.limit = previous_ != 0 ? std::min(previous_, limit) : limit;
}

ThreadPool::Limit::~Limit() { carried.limit = previous_; }

std::optional<std::size_t> ThreadPool::Limit::current() {
    if (carried.limit == 0) return std::nullopt;
    return carried.limit;
}

ThreadPool::Tally::Tally() : previous_(std::exchange(carried.tally, this)) {}

ThreadPool::Tally::~Tally() { carried.tally = previous_; }

void ThreadPool::Tally::record(std::size_t allowed, std::size_t used) {
    jobs_.fetch_add(1, std::memory_order_relaxed);
    raise(mostAllowed_, allowed);
    raise(mostUsed_, used);
}

bool ThreadPool::awaitPost(std::uint64_t seen) const {
    return spinUntil(
        [&] { return posted_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_relaxed); });
}

void ThreadPool::SpinLock::lock() {
    for (unsigned i = 1;; ++i) {
        if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
        _mm_pause();
        // The holder may have lost its core on a busy machine.
        if (i % 1024 == 0) std::this_thread::yield();
    }
}

void ThreadPool::work() {
    for (;;) {
        Job* job = nullptr;
        for (;;) {
            if (stopping_.load(std::memory_order_relaxed)) return;
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(queueLock_);
                while (!jobs_.empty() && jobs_.front()->closed()) jobs_.pop_front();
                if (!jobs_.empty()) {
                    job = jobs_.front();
                    job->users.fetch_add(1, std::memory_order_relaxed);
                }
                seen = posted_.load(std::memory_order_relaxed);
            }
            if (job != nullptr) break;
            if (awaitPost(seen)) continue;
            // Asleep until the next post. A poster counts its post before it looks for sleepers, and a
            // sleeper counts itself before it looks at the posts: one of the two sees the other.
            std::unique_lock lock(sleepMutex_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            wake_.wait(lock, [&] {
                return stopping_.load(std::memory_order_seq_cst) || posted_.load(std::memory_order_seq_cst) != seen;
            });
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        job->participate();
        // The last look at the job: its caller may destroy it as soon as this count is back at zero.
        job->users.fetch_sub(1, std::memory_order_release);
    }
}

void ThreadPool::post(Job& job) {
    {
        std::lock_guard lock(queueLock_);
        jobs_.push_back(&job);
        posted_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    // Taken and let go so that a worker between counting itself and waiting is waiting once notified.
    { std::lock_guard lock(sleepMutex_); }
    if (job.seats == 2) {
        wake_.notify_one();
    } else {
        wake_.notify_all();
    }
}

void ThreadPool::retire(Job& job) {
    job.awaitCompletion();
    {
        std::lock_guard lock(queueLock_);
        const auto queued = std::find(jobs_.begin(), jobs_.end(), &job);
        if (queued != jobs_.end()) jobs_.erase(queued);
    }
    spinUntil([&] { return job.users.load(std::memory_order_acquire) == 0; });
    while (job.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void ThreadPool::parallelFor(std::size_t count, const Body& body) {
    if (count == 0) return;
    Job job(count, body, std::min(concurrency(), count));
    const bool shared = job.seats > 1 && !workers_.empty();
    if (shared) post(job);
    job.participate();
    if (shared) retire(job);
    job.tell();
    if (job.error) std::rethrow_exception(job.error);
}

ThreadPool::Pending ThreadPool::start(std::size_t count, Body body) {
    if (count == 0) return {};
    auto job = std::make_unique<Job>(count, std::move(body), std::min(concurrency(), count));
    const bool shared = job->seats > 1 && !workers_.empty();
    if (shared) post(*job);
    return Pending(shared ? this : nullptr, std::move(job));
}

ThreadPool::Pending::Pending() = default;

ThreadPool::Pending::Pending(ThreadPool* pool, std::unique_ptr<Job> job) : pool_(pool), job_(std::move(job)) {}

ThreadPool::Pending::Pending(Pending&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), job_(std::move(other.job_)) {}

ThreadPool::Pending& ThreadPool::Pending::operator=(Pending&& other) noexcept {
    if (this != &other) {
        finish();
        pool_ = std::exchange(other.pool_, nullptr);
        job_ = std::move(other.job_);
    }
    return *this;
}

ThreadPool::Pending::~Pending() { finish(); }

// Runs what is left and waits for the rest; the job is kept for wait() to report its error.
void ThreadPool::Pending::finish() {
    if (!job_) return;
    job_->participate();
    if (pool_ != nullptr) pool_->retire(*job_);
    pool_ = nullptr;
    job_->tell();
}

void ThreadPool::Pending::wait() {
    finish();
    if (!job_) return;
    const auto error = std::exchange(job_->error, nullptr);
    job_.reset();
    if (error) std::rethrow_exception(error);
}

}  // namespace platform::ml
