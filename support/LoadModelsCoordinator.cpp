/*
 * Lets one caller run the load while others wait on a shared future, whose presence under the
 * mutex marks a load as running.
 */
#include "support/LoadModelsCoordinator.h"

#include <exception>

namespace ferrox {

void LoadModelsCoordinator::run(const Operation& operation) {
    std::promise<void> outcome;
    {
        std::unique_lock lock(mutex_);
        if (inflightLoad_) {
            const auto inflight = *inflightLoad_;
            ++joined_;
            // Waiting with the lock held would deadlock, as the running call needs it to clear
            // inflightLoad_. The copied future stays valid after that reset.
            lock.unlock();
            inflight.get();
            return;
        }
        inflightLoad_ = outcome.get_future().share();
    }

    std::exception_ptr failure;
    try {
        operation();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Cleared before the waiters wake, so a call arriving afterwards starts a fresh load.
        std::lock_guard lock(mutex_);
        inflightLoad_.reset();
    }
    if (failure) {
        outcome.set_exception(failure);
        std::rethrow_exception(failure);
    }
    outcome.set_value();
}

std::size_t LoadModelsCoordinator::joinedCount() const {
    std::lock_guard lock(mutex_);
    return joined_;
}

}  // namespace ferrox
