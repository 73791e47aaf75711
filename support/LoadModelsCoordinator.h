#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace ferrox {

// Merges concurrent load requests: the first caller runs the operation on its own thread, callers
// that arrive while it runs wait for the same outcome (its error included) instead of starting
// another one.
class LoadModelsCoordinator {
public:
    using Operation = std::function<void()>;

    // Runs `operation`, or joins the one already running; throws the operation's error.
    void run(const Operation& operation);

    // How many calls so far joined a load that another call was running.
    std::size_t joinedCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::shared_future<void>> inflightLoad_;
    std::size_t joined_ = 0;
};

}  // namespace ferrox
