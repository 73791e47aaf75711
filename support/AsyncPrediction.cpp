#include "support/AsyncPrediction.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ml/ThreadPool.h"

namespace ferrox {
namespace {

// The threads predictions run on. A decoding window runs hundreds of predictions one after another, so
// a thread is kept for the next one rather than started for each; a new one starts only when every kept
// thread is busy, so predictions asked for at the same time still run at the same time.
class PredictionThreads {
public:
    static PredictionThreads& shared() {
        static PredictionThreads threads;
        return threads;
    }

    // The compute pool is made first so that it outlives these threads at exit.
    PredictionThreads() { platform::ml::ThreadPool::shared(); }

    ~PredictionThreads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear();  // each finishes the work it holds, then is joined
    }

    // Runs `task`, then `publish` once the thread counts as free again: a caller that waits for what
    // `publish` announces and asks for the next prediction right away finds this thread, not a new one.
    void run(std::function<void()> task, std::function<void()> publish) {
        std::lock_guard lock(mutex_);
        tasks_.push_back({std::move(task), std::move(publish)});
        if (idle_ < tasks_.size()) {
            ++idle_;
            threads_.emplace_back([this] { work(); });
        } else {
            wake_.notify_one();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto [task, publish] = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            lock.unlock();
            task();
            task = nullptr;  // what the task holds (the model, the input) goes before the next wait
            lock.lock();
            ++idle_;
            lock.unlock();
            publish();
            publish = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    struct Task {
        std::function<void()> run;
        std::function<void()> publish;
    };
    std::deque<Task> tasks_;
    std::size_t idle_ = 0;  // threads not running a task
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace

std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           platform::ml::FeatureProvider input,
                                                           platform::ml::PredictionOptions options) {
    // The outcome is handed over under a lock of our own and taken on the caller's thread, so what the
    // prediction made (its outputs, or its error) ends there, and a caller holding it holds the last
    // references: the model is let go before.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<platform::ml::FeatureProvider> outputs;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto predict = [outcome, model = std::move(model), input = std::move(input), options]() mutable {
        std::optional<platform::ml::FeatureProvider> outputs;
        std::exception_ptr error;
        try {
            const auto held = std::move(model);
            outputs = held->predict(input, options);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(outcome->mutex);
        outcome->outputs = std::move(outputs);
        outcome->error = std::move(error);
    };
    auto publish = [outcome] {
        std::lock_guard lock(outcome->mutex);
        outcome->finished = true;
        outcome->done.notify_all();
    };
    PredictionThreads::shared().run(std::move(predict), std::move(publish));
    return std::async(std::launch::deferred, [outcome] {
        std::unique_lock lock(outcome->mutex);
        outcome->done.wait(lock, [&] { return outcome->finished; });
        if (outcome->error) std::rethrow_exception(std::exchange(outcome->error, nullptr));
        return std::move(*outcome->outputs);
    });
}

}  // namespace ferrox
