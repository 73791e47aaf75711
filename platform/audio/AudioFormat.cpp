/*
 * Both factories share one check of rate and channel count, kept in make().
 */
#include "platform/audio/AudioFormat.h"

#include <cmath>

namespace platform::audio {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return make(sampleRate, channelCount, false);
}

std::optional<AudioFormat> AudioFormat::make(double sampleRate, std::uint32_t channelCount, bool interleaved) {
    // NaN compares false with 0, so only the isfinite test turns it away.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0 || channelCount > maxChannelCount) {
        return std::nullopt;
    }
    return AudioFormat{sampleRate, channelCount, interleaved};
}

}  // namespace platform::audio
