#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/UnfairLock.h"

namespace ferrox {

// One value behind its own lock, readable while other threads write it.
//
// Copies share the lock object with their source (a new lock comes only from the constructors and
// from decoding); the value itself is copied, read under the source's lock. `modify` holds the lock
// for the whole change, so concurrent in-place updates are never lost.
template <typename Value>
class PropertyLock {
public:
    PropertyLock() : lock_(std::make_shared<UnfairLock>()), value_() {}
    PropertyLock(Value value) : lock_(std::make_shared<UnfairLock>()), value_(std::move(value)) {}

    PropertyLock(const PropertyLock& other) : lock_(other.lock_), value_(other.get()) {}
    // Assignment keeps this wrapper's own lock, so threads reading it never see the lock change.
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    // No move operations: moving copies, reading the other wrapper's value under its lock.

    Value get() const {
        return lock_->withLock([&] { return value_; });
    }

    void set(Value value) {
        // The replaced value is destroyed inside the critical section, as the old one is swapped out.
        lock_->withLock([&] { value_ = std::move(value); });
    }

    // Stores `value` and returns the value it replaced, so that the caller lets go of that one outside the
    // critical section (a model or a callback whose destruction may take time or take other locks).
    Value replace(Value value) {
        lock_->withLock([&] { std::swap(value_, value); });
        return value;
    }

    // Runs `change(Value&)` on the stored value with the lock held and returns what it returns.
    // A change that throws leaves whatever it had done so far in place.
    template <typename Change>
    decltype(auto) modify(Change&& change) {
        return lock_->withLock([&]() -> decltype(auto) { return std::forward<Change>(change)(value_); });
    }

    // Encodes as the bare value, with the lock held while it is written.
    template <typename BasicJson>
    friend void to_json(BasicJson& json, const PropertyLock& property) {
        property.lock_->withLock([&] { json = property.value_; });
    }

    // Decodes the bare value into a wrapper with a lock of its own.
    template <typename BasicJson>
    friend void from_json(const BasicJson& json, PropertyLock& property) {
        Value value = json.template get<Value>();  // a decoding error leaves the wrapper untouched
        property.lock_ = std::make_shared<UnfairLock>();
        property.value_ = std::move(value);
    }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_;
};

}  // namespace ferrox
