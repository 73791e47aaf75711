#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/AudioFormat.h"

namespace platform::audio {

// A block of float PCM audio: a format, a capacity and a filled length in frames, and the sample
// storage (one buffer per channel, or one interleaved buffer). Storage is zero-filled when made.
class PcmBuffer {
public:
    // Largest capacity a buffer may be made with: 2^32 - 1 frames, or what fits in memory.
    static std::unique_ptr<PcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range when the length exceeds the capacity.
    void setFrameLength(std::uint32_t frameLength);

    // The sample buffer `index` (a channel when deinterleaved; 0 holds every channel when interleaved),
    // frameCapacity() x values-per-frame floats long; nullptr past the last buffer.
    float* floatChannelData(std::uint32_t index);
    const float* floatChannelData(std::uint32_t index) const;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<float>> buffers_;
};

}  // namespace platform::audio
