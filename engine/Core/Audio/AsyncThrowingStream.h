#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace sonara {

// An unbounded single-consumer stream that ends normally or with an error: the consumer side owns
// the stream, producers hold copies of its Continuation. The consumer waits in next() with a stop
// token, so a cancelled consumer never stays blocked.
template <typename Element>
class AsyncThrowingStream {
    struct State;

public:
    enum class Termination { finished, cancelled };
    enum class YieldResult { enqueued, terminated };

    // The producer side. Copies share one stream; any thread may use them.
    class Continuation {
    public:
        // Appends an element; dropped (terminated) once the stream has ended.
        YieldResult yield(Element element) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->ended) return YieldResult::terminated;
                state_->buffer.push_back(std::move(element));
            }
            state_->ready.notify_all();
            return YieldResult::enqueued;
        }

        // Ends the stream: the consumer still receives what is buffered, then `error` (if any) once.
        void finish(const std::exception_ptr& error = nullptr) const {
            std::unique_lock lock(state_->mutex);
            if (state_->ended) return;
            state_->ended = true;
            state_->error = error;
            state_->end(lock, Termination::finished);
        }

        // Runs once, on the thread that ends the stream (at once when it has already ended).
        void setOnTermination(std::function<void(Termination)> handler) const {
            std::unique_lock lock(state_->mutex);
            if (!state_->terminatedAs) {
                state_->onTermination = std::move(handler);
                return;
            }
            const Termination how = *state_->terminatedAs;
            lock.unlock();
            if (handler) handler(how);
        }

    private:
        friend class AsyncThrowingStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncThrowingStream, Continuation> makeStream() {
        auto state = std::make_shared<State>();
        return {AsyncThrowingStream(state), Continuation(state)};
    }

    AsyncThrowingStream(AsyncThrowingStream&& other) noexcept : state_(std::move(other.state_)) {}
    AsyncThrowingStream& operator=(AsyncThrowingStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncThrowingStream(const AsyncThrowingStream&) = delete;
    AsyncThrowingStream& operator=(const AsyncThrowingStream&) = delete;
    // Dropping the consumer side cancels the stream.
    ~AsyncThrowingStream() { cancel(); }

    // The next element, waiting for one; nothing once the stream has ended (or was cancelled, also
    // through `stop`). An error the stream finished with is thrown once, after the buffered elements.
    std::optional<Element> next(std::stop_token stop = {}) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [this] { return !state_->buffer.empty() || state_->ended; });
        if (!state_->buffer.empty()) {
            Element element = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return element;
        }
        if (!state_->ended) {  // stop requested while waiting
            lock.unlock();
            cancel();
            return std::nullopt;
        }
        if (auto error = std::exchange(state_->error, nullptr)) std::rethrow_exception(error);
        return std::nullopt;
    }

    // Ends the stream from the consumer's side: buffered elements are dropped, later yields refused.
    void cancel() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->buffer.clear();
        state_->error = nullptr;
        if (state_->ended) return;
        state_->ended = true;
        state_->end(lock, Termination::cancelled);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<Element> buffer;
        std::exception_ptr error;
        bool ended = false;
        std::optional<Termination> terminatedAs;
        std::function<void(Termination)> onTermination;

        // Records the termination, wakes the consumer and runs the handler outside the lock, since
        // it may call back into whoever produces for this stream.
        void end(std::unique_lock<std::mutex>& lock, Termination how) {
            terminatedAs = how;
            auto handler = std::exchange(onTermination, nullptr);
            lock.unlock();
            ready.notify_all();
            if (handler) handler(how);
        }
    };

    explicit AsyncThrowingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sonara
