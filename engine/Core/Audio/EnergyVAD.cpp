/*
 * Turns a waveform into one voice decision per frame by comparing each frame's root-mean-square
 * energy with a fixed threshold. Constructors taking seconds convert them to sample counts first
 * and then share the constructor that takes counts. The object keeps only the threshold itself;
 * frame length and overlap are read back from the base class for each waveform.
 */
#include "engine/Core/Audio/EnergyVAD.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Core/Audio/AudioProcessor.h"

namespace sonara {
namespace {

// sampleRate * seconds in float, truncated; refused before conversion when it cannot be a count.
std::int64_t sampleCount(std::int64_t sampleRate, float seconds, const char* what) {
    constexpr float int64Limit = 9223372036854775808.0f;  // 2^63, exact in float
    const float samples = static_cast<float>(sampleRate) * seconds;
    // Checked before the cast, since converting a NaN or out-of-range float to an integer is
    // undefined behaviour. At 16000 Hz, 0.1 s passes and gives 1600.
    if (!std::isfinite(seconds) || seconds < 0.0f || !std::isfinite(samples) || samples >= int64Limit ||
        samples < -int64Limit) {
        throw std::invalid_argument(std::string(what) + " of " + std::to_string(seconds) + " s at " +
                                    std::to_string(sampleRate) + " Hz is no sample count");
    }
    return static_cast<std::int64_t>(samples);
}

}  // namespace

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
                     float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold) {}

EnergyVAD::EnergyVAD(const Seconds& seconds)
    : EnergyVAD(seconds.sampleRate, sampleCount(seconds.sampleRate, seconds.frameLength, "frame length"),
                sampleCount(seconds.sampleRate, seconds.frameOverlap, "frame overlap"), seconds.energyThreshold) {}

EnergyVAD::EnergyVAD() : EnergyVAD(Seconds{}) {}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> waveform) const {
    // ceil(count / frame length) without floating point: the same for every count a span can hold.
    const auto count = static_cast<std::int64_t>(waveform.size());
    // A partial last frame gets its own decision: 4000 samples in frames of 1600 give 2 + 1 = 3,
    // the third covering the 800 samples from 3200. An empty waveform gives no frames.
    const std::int64_t frameCount = count / frameLengthSamples() + (count % frameLengthSamples() != 0 ? 1 : 0);
    return AudioProcessor::calculateVoiceActivityInChunks(waveform, frameCount, frameLengthSamples(),
                                                          frameOverlapSamples(), energyThreshold_);
}

}  // namespace sonara
