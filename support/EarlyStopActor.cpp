/*
 * Keeps stop flags in one map behind a mutex, which every method holds from lookup to result.
 */
#include "support/EarlyStopActor.h"

namespace ferrox {

void EarlyStopActor::set(bool flag, const UUID& id) {
    std::lock_guard lock(mutex_);
    shouldStop_[id] = flag;
}

bool EarlyStopActor::get(const UUID& id) const {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(id);
    // A missing id reads as false and is not inserted.
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const UUID& id) {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(id);
    if (it == shouldStop_.end()) return std::nullopt;
    // Copied first, because erase invalidates the iterator.
    const bool flag = it->second;
    shouldStop_.erase(it);
    return flag;
}

}  // namespace ferrox
