#pragma once

#include <mutex>
#include <type_traits>

namespace ferrox {

// A non-recursive mutual-exclusion lock for critical sections of a few instructions: a copy of
// one value in or out. A body run under it must not take the same lock again.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    // Runs `body` with the lock held and returns its result; the lock is released also when the
    // body throws, and the exception goes on to the caller.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

}  // namespace ferrox
