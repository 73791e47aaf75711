#pragma once

#include <cstdint>
#include <optional>

namespace platform::audio {

// A PCM layout of 32-bit float samples: rate, channels and whether channels are interleaved in one
// buffer or kept in one buffer each.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = false;

    // The most channels a format may have; more is refused as nonsense input.
    static constexpr std::uint32_t maxChannelCount = 64;

    // The standard format: deinterleaved floats. Nothing for a rate that is not finite and positive
    // or a channel count outside 1 to maxChannelCount.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount);
    static std::optional<AudioFormat> make(double sampleRate, std::uint32_t channelCount, bool interleaved);

    // Bytes of one frame in one channel buffer: 4 deinterleaved, 4 x channels interleaved.
    std::uint32_t bytesPerFrame() const { return interleaved ? 4 * channelCount : 4; }
    // How many separate sample buffers the layout has.
    std::uint32_t bufferCount() const { return interleaved ? 1 : channelCount; }

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace platform::audio
