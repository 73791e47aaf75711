/*
 * Sizes zeroed sample storage once, at creation, and hands out raw pointers into it. No method
 * here resizes that storage later, so the pointers stay good while the filled length changes.
 */
#include "platform/audio/PcmBuffer.h"

#include <new>
#include <stdexcept>
#include <string>

namespace platform::audio {

std::unique_ptr<PcmBuffer> PcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity) {
    // A format can be filled in by hand, so its limits are checked again before anything is
    // allocated.
    if (!AudioFormat::make(format.sampleRate, format.channelCount, format.interleaved)) return nullptr;
    try {
        return std::unique_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t valuesPerFrame = format.interleaved ? format.channelCount : 1;
    buffers_.resize(format.bufferCount());
    // 480 stereo frames take one buffer of 960 floats interleaved, or two of 480 otherwise.
    const std::size_t values = static_cast<std::size_t>(frameCapacity) * valuesPerFrame;
    for (auto& buffer : buffers_) {
        buffer.reserve(values > 0 ? values : 1);  // an empty buffer still offers its channel data
        buffer.assign(values, 0.0f);
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frameLength) {
    if (frameLength > frameCapacity_) {
        throw std::out_of_range("frame length " + std::to_string(frameLength) + " exceeds the capacity " +
                                std::to_string(frameCapacity_));
    }
    // Samples stay untouched: a longer length exposes whatever the storage already holds, zeros or
    // older audio.
    frameLength_ = frameLength;
}

float* PcmBuffer::floatChannelData(std::uint32_t index) {
    return index < buffers_.size() ? buffers_[index].data() : nullptr;
}

const float* PcmBuffer::floatChannelData(std::uint32_t index) const {
    return index < buffers_.size() ? buffers_[index].data() : nullptr;
}

}  // namespace platform::audio
