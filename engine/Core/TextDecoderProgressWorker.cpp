#include "engine/Core/TextDecoderProgressWorker.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/Utilities/Logging.h"

namespace sonara {

TextDecoderProgressWorker::~TextDecoderProgressWorker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->wake.notify_all();
    state_->idle.notify_all();
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    // A job may hold the last reference to the decoder that owns this worker; its thread cannot wait
    // for itself, and it keeps the shared state alive until it has seen the stop.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void TextDecoderProgressWorker::post(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(job));
        ++state_->posted;
    }
    {
        std::lock_guard lock(threadMutex_);
        if (!thread_.joinable()) thread_ = std::thread([state = state_] { run(state); });
    }
    state_->wake.notify_one();
}

void TextDecoderProgressWorker::waitUntilIdle() {
    std::unique_lock lock(state_->mutex);
    const auto target = state_->posted;
    state_->idle.wait(lock, [&] { return state_->stopping || state_->finished >= target; });
}

void TextDecoderProgressWorker::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->stopping) return;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            Logging::error(std::string("Progress callback failed: ") + error.what());
        } catch (...) {
            Logging::error("Progress callback failed");
        }
        job = nullptr;  // drop what the job held before the next wait
        lock.lock();
        ++state->finished;
        state->idle.notify_all();
    }
}

}  // namespace sonara
