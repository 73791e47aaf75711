/*
 * Merges the frame decisions that a subclass returns from voiceActivity into sample ranges and
 * converts them to seconds. calculateActiveChunks does the merging and the clip and timestamp
 * methods reshape its ranges, so a change there reaches them too. findLongestSilence works on
 * decisions the caller already has and returns frame indices, not samples. Nothing is cached:
 * asking for clips and then for timestamps runs the detector twice.
 */
#include "engine/Core/Audio/VoiceActivityDetector.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace sonara {

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {
    if (frameLengthSamples < 1) {
        throw std::invalid_argument("frame length of " + std::to_string(frameLengthSamples) +
                                    " samples; a frame needs at least one");
    }
}

std::future<std::vector<bool>> VoiceActivityDetector::voiceActivityAsync(std::vector<float> waveform) const {
    // The task owns the moved samples but reaches the detector through a bare pointer, so the
    // detector must outlive it. A future from std::async waits in its destructor, so discarding
    // the result blocks until detection ends.
    return std::async(std::launch::async, [this, samples = std::move(waveform)] { return voiceActivity(samples); });
}

std::vector<IndexRange> VoiceActivityDetector::calculateActiveChunks(std::span<const float> waveform) const {
    const auto decisions = voiceActivity(waveform);
    const auto sampleCount = static_cast<std::int64_t>(waveform.size());
    std::vector<IndexRange> chunks;
    bool previousActive = false;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        std::int64_t start = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(i), frameLengthSamples_, &start) || start >= sampleCount) {
            break;  // a detector that reports frames past the signal: those frames hold no samples
        }
        if (!decisions[i]) {
            previousActive = false;
            continue;
        }
        // Cutting by the samples that remain keeps the sum within the signal and free of overflow.
        // With 1600-sample frames and 4000 samples, frame 2 starts at 3200 and ends at 3200 +
        // min(1600, 800) = 4000.
        const std::int64_t end = start + std::min(frameLengthSamples_, sampleCount - start);
        // previousActive is set only after a chunk was pushed, so back() exists here. Decisions 0
        // 1 1 0 1 with 100-sample frames over 500 samples give [100, 300) and [400, 500).
        if (previousActive) {
            chunks.back().endIndex = end;
        } else {
            chunks.push_back({start, end});
        }
        previousActive = true;
    }
    return chunks;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
    std::int64_t sampleIndex = 0;
    if (__builtin_mul_overflow(index, frameLengthSamples_, &sampleIndex)) {
        throw std::overflow_error("frame " + std::to_string(index) + " has no 64-bit sample index");
    }
    return sampleIndex;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
    return static_cast<float>(voiceActivityIndexToAudioSampleIndex(index)) / static_cast<float>(sampleRate_);
}

std::optional<IndexRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& vadResult) const {
    std::optional<IndexRange> longest;
    const auto count = static_cast<std::int64_t>(vadResult.size());
    std::int64_t i = 0;
    while (i < count) {
        if (vadResult[i]) {
            ++i;
            continue;
        }
        std::int64_t j = i;
        while (j < count && !vadResult[j]) ++j;
        // The strict comparison keeps the earlier of two equal runs: 1 0 0 1 0 0 gives [1, 3).
        if (!longest || j - i > longest->endIndex - longest->startIndex) longest = IndexRange{i, j};
        i = j;
    }
    return longest;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> waveform) const {
    std::vector<float> timestamps;
    for (const auto& range : calculateSeekTimestamps(waveform)) {
        timestamps.push_back(range.startTime);
        timestamps.push_back(range.endTime);
    }
    return timestamps;
}

std::vector<SeekClip> VoiceActivityDetector::calculateNonSilentSeekClips(std::span<const float> waveform) const {
    std::vector<SeekClip> clips;
    for (const auto& chunk : calculateActiveChunks(waveform)) clips.push_back({chunk.startIndex, chunk.endIndex});
    return clips;
}

std::vector<SeekTimestamp> VoiceActivityDetector::calculateSeekTimestamps(std::span<const float> waveform) const {
    const auto rate = static_cast<float>(sampleRate_);
    std::vector<SeekTimestamp> timestamps;
    for (const auto& chunk : calculateActiveChunks(waveform)) {
        timestamps.push_back({static_cast<float>(chunk.startIndex) / rate, static_cast<float>(chunk.endIndex) / rate});
    }
    return timestamps;
}

}  // namespace sonara
