#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The progress of one snapshot: one unit per matching file, each unit filled by the share of that
// file's bytes received so far, and the bytes that stands for when the files' sizes are known. Safe to
// read from any thread while the snapshot writes it.
namespace platform::hub {

class Progress {
public:
    // `fileSizes`, when given, holds each file's size in bytes (0 when unknown).
    explicit Progress(std::int64_t totalUnitCount, std::vector<std::uint64_t> fileSizes = {});

    std::int64_t totalUnitCount() const noexcept { return total_; }
    // Sum of the files' shares, 0 .. totalUnitCount.
    double completedUnitCount() const;
    // completedUnitCount / totalUnitCount; 1 for a snapshot of no files once it finished.
    double fractionCompleted() const;
    // The files' bytes in all, and the share of them in place (a file in place counts whole).
    std::uint64_t bytesTotal() const noexcept { return bytesTotal_; }
    std::uint64_t bytesCompleted() const;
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
    std::vector<std::uint64_t> sizes_;
    std::uint64_t bytesTotal_ = 0;
    bool finished_ = false;
};

}  // namespace platform::hub
