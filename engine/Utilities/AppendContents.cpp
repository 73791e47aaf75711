/*
 * Copies a run of float frames from one PCM buffer to the end of another. The checks come first,
 * so a refusal leaves the destination untouched; then the count is cut to the free space, each
 * sample buffer is copied, and the frame length grows last.
 */
#include "engine/Utilities/AppendContents.h"

#include <algorithm>
#include <cstring>

#include "engine/Utilities/Logging.h"

namespace sonara {

bool appendContents(platform::audio::PcmBuffer& destination, const platform::audio::PcmBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount) {
    if (destination.format() != source.format()) {
        Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || startingFrame + static_cast<std::int64_t>(frameCount) > source.frameLength()) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (destination.floatChannelData(0) == nullptr || source.floatChannelData(0) == nullptr) {
        Logging::error("Failed to access float channel data");
        return false;
    }
    // Summed in 64 bits so that two large 32-bit counts cannot wrap. With capacity 1000, length
    // 900 and 200 frames asked for, 100 are copied; a full destination takes 0 and the call still
    // returns true.
    if (destination.frameCapacity() < static_cast<std::uint64_t>(destination.frameLength()) + frameCount) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = destination.frameCapacity() - destination.frameLength();
    }
    // Values per frame in one sample buffer: 1 deinterleaved, the channel count interleaved.
    const std::size_t stride = destination.format().bytesPerFrame() / 4;
    // Offsets count floats, not frames: frame 100 of interleaved stereo starts at float 200.
    const auto from = static_cast<std::size_t>(startingFrame) * stride;
    const auto to = static_cast<std::size_t>(destination.frameLength()) * stride;
    // Every sample buffer is copied, so multi-channel buffers keep all their channels.
    for (std::uint32_t b = 0; b < destination.format().bufferCount(); ++b) {
        std::memcpy(destination.floatChannelData(b) + to, source.floatChannelData(b) + from,
                    static_cast<std::size_t>(frameCount) * stride * sizeof(float));
    }
    destination.setFrameLength(destination.frameLength() + frameCount);
    return true;
}

}  // namespace sonara
