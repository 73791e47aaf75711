#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/Core/Audio/VoiceActivityDetector.h"

namespace sonara::testing {

// A detector whose decisions come from a script: `decide(frameIndex, frameSamples)` for each of
// ceil(count / frameLength) frames, plus `extraFrames` frames past the signal (with no samples), the
// way a faulty subclass might answer. Records the length of every signal it was asked about.
class ScriptedDetector : public VoiceActivityDetector {
public:
    using Decide = std::function<bool(std::size_t frameIndex, std::span<const float> frame)>;

    ScriptedDetector(std::int64_t frameLength, Decide decide, std::size_t extraFrames = 0)
        : VoiceActivityDetector(16000, frameLength, 0), decide_(std::move(decide)), extraFrames_(extraFrames) {}

    // Frame i is active when pattern[i] is; frames past the pattern are inactive.
    static ScriptedDetector pattern(const std::vector<bool>& pattern, std::int64_t frameLength = 1600,
                                    std::size_t extraFrames = 0) {
        return ScriptedDetector(
            frameLength, [pattern](std::size_t i, std::span<const float>) { return i < pattern.size() && pattern[i]; },
            extraFrames);
    }

    std::vector<bool> voiceActivity(std::span<const float> waveform) const override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(waveform.size());
        }
        const auto length = static_cast<std::size_t>(frameLengthSamples());
        const std::size_t frames = (waveform.size() + length - 1) / length;
        std::vector<bool> decisions;
        for (std::size_t i = 0; i < frames + extraFrames_; ++i) {
            const std::size_t start = std::min(i * length, waveform.size());
            decisions.push_back(decide_(i, waveform.subspan(start, std::min(length, waveform.size() - start))));
        }
        return decisions;
    }

    std::vector<std::size_t> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Decide decide_;
    std::size_t extraFrames_;
    mutable std::mutex mutex_;
    mutable std::vector<std::size_t> calls_;
};

}  // namespace sonara::testing
