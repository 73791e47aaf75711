/*
 * Keeps a share between 0 and 1 for each file and derives the unit count, the fraction and the
 * byte count from those shares on request. The mutex guards the shares and the finished flag; the
 * total and the sizes are fixed by the constructor.
 */
#include "platform/hub/Progress.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace platform::hub {

Progress::Progress(std::int64_t totalUnitCount, std::vector<std::uint64_t> fileSizes)
    : total_(std::max<std::int64_t>(totalUnitCount, 0)),
      shares_(static_cast<std::size_t>(total_), 0.0),
      sizes_(std::move(fileSizes)) {
    // Gives both vectors the same length, so one index serves both. With 3 files and 2 sizes, the
    // third size becomes 0 and adds no bytes.
    sizes_.resize(shares_.size(), 0);
    bytesTotal_ = std::accumulate(sizes_.begin(), sizes_.end(), std::uint64_t{0});
}

std::uint64_t Progress::bytesCompleted() const {
    std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < shares_.size(); ++i) {
        bytes += static_cast<std::uint64_t>(shares_[i] * static_cast<double>(sizes_[i]));
    }
    return bytes;
}

double Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completedLocked();
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // Avoids dividing by zero; with no files, only finish() can tell done from not started.
    if (total_ == 0) return finished_ ? 1.0 : 0.0;
    return completedLocked() / static_cast<double>(total_);
}

// Summed afresh in a fixed order: exact once every share is 1, and never smaller after a share grew.
double Progress::completedLocked() const { return std::accumulate(shares_.begin(), shares_.end(), 0.0); }

// Takes no lock itself, because both getters lock the same non-recursive mutex.
std::string Progress::description() const {
    const double fraction = fractionCompleted();
    char text[96];
    std::snprintf(text, sizeof text, "%.2f of %lld files (%.1f%%)", completedUnitCount(),
                  static_cast<long long>(total_), fraction * 100.0);
    return text;
}

bool Progress::advance(std::size_t index, double fraction) {
    std::lock_guard lock(mutex_);
    if (index >= shares_.size()) return false;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // An equal share also counts as no change: at 0.6, both 0.4 and 0.6 return false.
    if (fraction <= shares_[index]) return false;
    shares_[index] = fraction;
    return true;
}

void Progress::finish() {
    std::lock_guard lock(mutex_);
    std::fill(shares_.begin(), shares_.end(), 1.0);
    finished_ = true;
}

}  // namespace platform::hub
