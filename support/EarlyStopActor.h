#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "support/UUID.h"

namespace ferrox {

// The early-stop flag of each decoding request under way, keyed by the request's id. A progress
// callback sets a flag; the decoding loop reads it after each step. Every operation is serialised.
class EarlyStopActor {
public:
    // Inserts the flag, or replaces the one already stored for `id`.
    void set(bool flag, const UUID& id);
    // The stored flag; false when `id` has no entry.
    bool get(const UUID& id) const;
    // Removes the entry and returns its flag; nothing, and no change, when `id` has no entry.
    std::optional<bool> remove(const UUID& id);

private:
    mutable std::mutex mutex_;
    std::unordered_map<UUID, bool> shouldStop_;
};

}  // namespace ferrox
