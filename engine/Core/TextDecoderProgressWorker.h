#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sonara {

// One serial thread that runs the text decoder's progress reports in the order they were posted, so a
// slow callback never holds up the decoding loop. The thread starts with the first job. Jobs still
// queued when the worker is destroyed are dropped (their decoder is gone). The worker may be destroyed
// from one of its own jobs: its thread then finishes on its own.
class TextDecoderProgressWorker {
public:
    using Job = std::function<void()>;

    TextDecoderProgressWorker() = default;
    ~TextDecoderProgressWorker();
    TextDecoderProgressWorker(const TextDecoderProgressWorker&) = delete;
    TextDecoderProgressWorker& operator=(const TextDecoderProgressWorker&) = delete;

    // Queues the job and returns at once.
    void post(Job job);
    // Blocks until every job posted before the call has run. Must not be called from a job.
    void waitUntilIdle();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<Job> jobs;
        std::uint64_t posted = 0;
        std::uint64_t finished = 0;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace sonara
