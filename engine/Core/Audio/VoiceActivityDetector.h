#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "engine/Core/Configurations/DecodingOptions.h"

namespace sonara {

// A half-open range [startIndex, endIndex) of sample or frame indices.
struct IndexRange {
    std::int64_t startIndex = 0;
    std::int64_t endIndex = 0;
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// A range of a signal in seconds.
struct SeekTimestamp {
    float startTime = 0;
    float endTime = 0;
    friend bool operator==(const SeekTimestamp&, const SeekTimestamp&) = default;
};

// Divides a signal into fixed frames (frame i starts at sample i * frameLengthSamples) and decides,
// frame by frame, whether it holds voice. Subclasses supply the decision; everything derived from
// the decisions lives here. A detector holds only its fixed configuration and may be shared by
// several threads.
class VoiceActivityDetector {
public:
    // Throws std::invalid_argument for a frame length below 1: frames must advance through the signal.
    VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples);
    virtual ~VoiceActivityDetector() = default;

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t frameLengthSamples() const { return frameLengthSamples_; }
    // Samples by which each frame's measuring window reaches into the next frame.
    std::int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

    // One decision per frame, frame 0 first.
    virtual std::vector<bool> voiceActivity(std::span<const float> waveform) const = 0;
    // voiceActivity on a background thread; the future holds its result or its exception.
    virtual std::future<std::vector<bool>> voiceActivityAsync(std::vector<float> waveform) const;

    // Runs of active frames as sample ranges, end exclusive and cut at the signal's end. Frames
    // beyond the signal (a subclass reporting too many) are ignored.
    virtual std::vector<IndexRange> calculateActiveChunks(std::span<const float> waveform) const;

    // Throw std::overflow_error when the sample index does not fit 64 bits.
    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
    virtual float voiceActivityIndexToSeconds(std::int64_t index) const;

    // The longest run of inactive frames, the first of equally long runs; nothing without one.
    virtual std::optional<IndexRange> findLongestSilence(const std::vector<bool>& vadResult) const;

    // The active ranges as one flat list of seconds: start, end, start, end (clip-timestamp form).
    virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> waveform) const;
    // The active ranges as sample pairs.
    virtual std::vector<SeekClip> calculateNonSilentSeekClips(std::span<const float> waveform) const;
    // The active ranges in seconds.
    virtual std::vector<SeekTimestamp> calculateSeekTimestamps(std::span<const float> waveform) const;

private:
    std::int64_t sampleRate_;
    std::int64_t frameLengthSamples_;
    std::int64_t frameOverlapSamples_;
};

}  // namespace sonara
