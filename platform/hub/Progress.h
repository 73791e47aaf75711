#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The progress of one snapshot: one unit per matching file, each unit filled by the share of that
// file's bytes received so far. Safe to read from any thread while the snapshot writes it.
namespace platform::hub {

class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount);

    std::int64_t totalUnitCount() const noexcept { return total_; }
    // Sum of the files' shares, 0 .. totalUnitCount.
    double completedUnitCount() const;
    // completedUnitCount / totalUnitCount; 1 for a snapshot of no files once it finished.
    double fractionCompleted() const;
    // "3.25 of 5 files (65.0%)".
    std::string description() const;

    // Raises the share of file `index` to `fraction` (clamped to 0..1); a lower value is ignored, so
    // the progress never moves back. Returns whether anything changed.
    bool advance(std::size_t index, double fraction);
    // Marks the snapshot finished: every share full, fractionCompleted 1.
    void finish();

private:
    double completedLocked() const;

    mutable std::mutex mutex_;
    std::int64_t total_;
    std::vector<double> shares_;
    bool finished_ = false;
};

}  // namespace platform::hub
