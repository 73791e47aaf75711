#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace parlo {

// Keeps a subscription alive; cancelling or destroying it stops the deliveries.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }

private:
    std::function<void()> cancel_;
};

// A value whose changes are announced to subscribers, on the thread that sets it (the main thread, for the
// application's observable objects). A new subscriber is handed the current value at once. Every set is
// announced, equal or not. Subscribers may subscribe, cancel or set during a delivery.
template <class T>
class Published {
public:
    using Subscriber = std::function<void(const T&)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    operator const T&() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        const T current = value_;  // a subscriber may set again while we deliver this one
        const auto entries = state_->entries;
        for (const auto& entry : entries) {
            if (entry->active) entry->subscriber(current);
        }
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
        auto entry = std::make_shared<Entry>(Entry{std::move(subscriber), true});
        state_->entries.push_back(entry);
        std::weak_ptr<State> state = state_;
        Subscription subscription([state, weak = std::weak_ptr<Entry>(entry)] {
            auto entry = weak.lock();
            if (!entry) return;
            entry->active = false;
            if (auto alive = state.lock()) std::erase(alive->entries, entry);
        });
        const T current = value_;
        entry->subscriber(current);
        return subscription;
    }

private:
    struct Entry {
        Subscriber subscriber;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
    };
    T value_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace parlo
