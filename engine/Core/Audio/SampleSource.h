#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioInputConfig.h"

namespace sonara {

class AudioFileStream;

// 16 kHz mono samples that a transcription reads window by window from the start on: an array in memory, or a
// file decoded as the windows need it. How many samples a file gives is known only once it has been read to its
// end (a damaged file, or one whose length is estimated, gives fewer than it declares), so the count is asked for
// up to a limit: what lies beyond the windows in reach is not read for it.
class SampleSource {
public:
    virtual ~SampleSource() = default;

    // `position` moved on by `samples`, held at the ends of int64 instead of wrapping around: a place reached
    // from a window or padding of any size.
    static std::int64_t advanced(std::int64_t position, std::int64_t samples) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(position, samples, &sum)) return sum;
        return samples > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }

    // The number of samples when it is at most `limit`, else `limit`; reads no further than `limit`.
    virtual std::int64_t countUpTo(std::int64_t limit) = 0;
    // The number of samples. A file is read to its end for it, and what is asked for afterwards read again.
    virtual std::int64_t count() = 0;
    // The number of samples as far as it is known without reading: exact for an array, what a file declares.
    virtual std::int64_t expectedCount() const = 0;
    // The samples [start, start + count), fewer where the audio ends first (none from a start at or past the end);
    // valid until the next call. Throws WhisperError loadAudioFailed when a file cannot be read or converted.
    virtual std::span<const float> samples(std::int64_t start, std::int64_t count) = 0;
    // No sample before `position` will be asked for again, so their memory may go (one asked for all the same is
    // read again).
    virtual void release(std::int64_t position) = 0;
};

// Samples in memory, read in place; the caller keeps them alive.
class ArraySampleSource final : public SampleSource {
public:
    explicit ArraySampleSource(std::span<const float> samples) : samples_(samples) {}

    std::int64_t countUpTo(std::int64_t limit) override { return std::min(size(), limit); }
    std::int64_t count() override { return size(); }
    std::int64_t expectedCount() const override { return size(); }
    std::span<const float> samples(std::int64_t start, std::int64_t count) override;
    void release(std::int64_t) override {}

private:
    std::int64_t size() const { return static_cast<std::int64_t>(samples_.size()); }
    std::span<const float> samples_;
};

// A file's samples as AudioFileStream gives them, kept from the oldest sample still wanted to the furthest one
// asked for: a window and at most one piece of the file beyond it, whatever the file's length.
class FileSampleSource final : public SampleSource {
public:
    // A count asked for further than this beyond the oldest sample wanted (a clip padding of many minutes) is
    // found by reading on to the end without keeping the samples.
    static constexpr std::int64_t lookAheadLimit = 600 * 16000;

    // Opens the file; throws what AudioFileStream's constructor throws.
    FileSampleSource(const std::string& path, const AudioInputConfig::ChannelMode& channelMode);
    ~FileSampleSource() override;
    FileSampleSource(const FileSampleSource&) = delete;
    FileSampleSource& operator=(const FileSampleSource&) = delete;

    std::int64_t countUpTo(std::int64_t limit) override;
    std::int64_t count() override;
    std::int64_t expectedCount() const override;
    std::span<const float> samples(std::int64_t start, std::int64_t count) override;
    void release(std::int64_t position) override;

    // Seconds spent opening, reading and converting the file so far.
    double readingSeconds() const { return readingSeconds_; }
    // The most samples held at once, for tests.
    std::int64_t peakHeldSamples() const { return peakHeld_; }

private:
    std::int64_t heldEnd() const { return base_ + static_cast<std::int64_t>(held_.size()); }
    // Reads on until the samples held reach `end` or the file's end.
    void fillTo(std::int64_t end);
    // Starts the file again and reads up to `position`, keeping the samples from there on.
    void continueFrom(std::int64_t position);
    void dropReleased();
    // One piece of the file appended to `samples`, timed; false at the end, which makes the count known.
    bool readPiece(std::vector<float>& samples);

    std::unique_ptr<AudioFileStream> stream_;
    std::vector<float> held_;  // samples [base_, heldEnd())
    std::int64_t base_ = 0;
    std::int64_t released_ = 0;
    std::optional<std::int64_t> count_;
    double readingSeconds_ = 0;
    std::int64_t peakHeld_ = 0;
};

}  // namespace sonara
