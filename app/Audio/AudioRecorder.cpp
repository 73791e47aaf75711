#include "app/Audio/AudioRecorder.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app/AppError.h"
#include "app/Log.h"

namespace parlo {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;

namespace {

const AudioFormat target{AudioRecorder::targetRate, 1, false};

}  // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<platform::audio::CaptureBackend> backend)
    : backend_(backend ? std::move(backend) : platform::audio::CaptureBackend::system()) {}

AudioRecorder::~AudioRecorder() { stream_.reset(); }

std::optional<std::uint32_t> AudioRecorder::outputCapacity(double rate, std::uint32_t frames) {
    const double capacity = targetRate / rate * static_cast<double>(frames) + capacitySlack;
    if (!std::isfinite(capacity) || capacity < 0 ||
        capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(capacity);
}

void AudioRecorder::start() {
    if (stream_) return;
    {
        std::lock_guard lock(lock_);
        samples_.clear();  // keeps the storage for this take
    }
    // The stream delivers nothing until it is started, so the converter can be made for its format first.
    auto stream = backend_->openInput(std::nullopt, bufferFrames, [this](const PcmBuffer& buffer) { process(buffer); });
    const AudioFormat input = stream->format();
    Log::audio().info(format("input format: %.0fHz %uch", input.sampleRate, input.channelCount));
    auto converter = AudioConverter::create(input, target);
    if (!converter) throw AppError::audioConverterInitFailed();  // the stream closes with `stream`
    converter_ = std::move(converter);
    output_.reset();
    stream->start();
    stream_ = std::move(stream);
}

void AudioRecorder::process(const PcmBuffer& buffer) {
    if (!converter_) return;
    const auto capacity = outputCapacity(buffer.format().sampleRate, buffer.frameLength());
    if (!capacity) return;
    if (!output_ || output_->frameCapacity() < *capacity) {
        output_ = PcmBuffer::create(target, *capacity);
        if (!output_) return;
    }
    try {
        // Not flushed: the resampler's history carries over to the next buffer.
        converter_->convert(buffer, *output_, false);
    } catch (const platform::audio::AudioConverterError& error) {
        Log::audio().error(format("converter status %d error %s", 3, error.what()));
        return;
    }
    append(*output_);
}

void AudioRecorder::append(const PcmBuffer& converted) {
    const float* channel = converted.floatChannelData(0);
    if (channel == nullptr || converted.frameLength() == 0) return;
    std::lock_guard lock(lock_);
    samples_.insert(samples_.end(), channel, channel + converted.frameLength());
}

std::optional<std::vector<float>> AudioRecorder::stop() {
    if (!stream_) return std::nullopt;
    // Once the stream is gone no buffer is being converted or follows, so the converter is ours.
    stream_.reset();
    if (converter_) {
        // What the resampler still holds: its filter's tail.
        const auto empty = PcmBuffer::create(converter_->inputFormat(), 1);
        const auto tail = PcmBuffer::create(target, bufferFrames);
        try {
            if (empty && tail) {
                converter_->convert(*empty, *tail, true);
                append(*tail);
            }
        } catch (const platform::audio::AudioConverterError& error) {
            Log::audio().error(format("converter status %d error %s", 3, error.what()));
        }
    }
    // The take's customary 0.05 s tail pause. Delivery has already ended above, so nothing waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<float> take;
    {
        std::lock_guard lock(lock_);
        take.swap(samples_);
    }
    Log::audio().info(format("stop: returning %zu samples", take.size()));
    return take;
}

}  // namespace parlo
