#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/Core/Audio/VoiceActivityDetector.h"

namespace sonara {

// A frame holds voice when its root-mean-square energy is strictly above `energyThreshold`.
class EnergyVAD : public VoiceActivityDetector {
public:
    // The frame geometry in seconds; the defaults make up the engine's default detector
    // (1600-sample frames at 16 kHz, no overlap).
    struct Seconds {
        std::int64_t sampleRate = 16000;
        float frameLength = 0.1f;
        float frameOverlap = 0.0f;
        float energyThreshold = 0.02f;
    };

    EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
              float energyThreshold);
    // Sample counts are sampleRate * seconds, truncated. Throws std::invalid_argument for seconds that
    // are negative or not finite, or whose sample count does not fit 64 bits.
    explicit EnergyVAD(const Seconds& seconds);
    EnergyVAD();

    float energyThreshold() const { return energyThreshold_; }

    std::vector<bool> voiceActivity(std::span<const float> waveform) const override;

private:
    float energyThreshold_;
};

}  // namespace sonara
