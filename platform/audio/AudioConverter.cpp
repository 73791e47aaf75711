/*
 * Converts float PCM between sample rates, channel counts and interleaved or planar layouts
 * through libswresample. create validates both formats and prepares a context, which convert then
 * feeds buffer by buffer. That context carries resampler history and unread output from one call
 * to the next, so the buffers of a stream must arrive in order. A flushing call ends the stream
 * and readies the converter for another.
 */
#include "platform/audio/AudioConverter.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <vector>

#include "platform/audio/FFmpegSupport.h"

namespace platform::audio {
namespace {

AVSampleFormat sampleFormatOf(const AudioFormat& format) {
    return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

// The start of each sample buffer, advanced by `frames` frames.
template <typename Buffer, typename Pointer>
std::vector<Pointer> planesOf(Buffer& buffer, std::size_t frames) {
    const auto& format = buffer.format();
    // Ten frames of interleaved stereo are 20 floats in one buffer; planar, they are 10 floats in
    // each channel's buffer.
    const std::size_t valuesPerFrame = format.interleaved ? format.channelCount : 1;
    std::vector<Pointer> planes(format.bufferCount());
    for (std::uint32_t i = 0; i < format.bufferCount(); ++i) {
        planes[i] = reinterpret_cast<Pointer>(buffer.floatChannelData(i) + frames * valuesPerFrame);
    }
    return planes;
}

}  // namespace

struct AudioConverter::Impl {
    SwrContext* context = nullptr;
    // swr_free accepts a null context, so the early returns in create need no cleanup of their
    // own.
    ~Impl() { swr_free(&context); }
};

AudioConverter::AudioConverter(const AudioFormat& input, const AudioFormat& output, std::unique_ptr<Impl> impl)
    : input_(input), output_(output), impl_(std::move(impl)) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& input, const AudioFormat& output) {
    // The rates are passed to libswresample as int, hence the upper limit.
    if (!AudioFormat::make(input.sampleRate, input.channelCount, input.interleaved) ||
        !AudioFormat::make(output.sampleRate, output.channelCount, output.interleaved) ||
        input.sampleRate > INT32_MAX || output.sampleRate > INT32_MAX) {
        return nullptr;
    }
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, static_cast<int>(input.channelCount));
    av_channel_layout_default(&outLayout, static_cast<int>(output.channelCount));
    auto impl = std::make_unique<Impl>();
    int rc = swr_alloc_set_opts2(&impl->context, &outLayout, sampleFormatOf(output),
                                 static_cast<int>(output.sampleRate), &inLayout, sampleFormatOf(input),
                                 static_cast<int>(input.sampleRate), 0, nullptr);
    // The context holds its own copies of the layouts by now, so these are released whether or not
    // the allocation succeeded.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0) return nullptr;
    if (output.channelCount == 1 && input.channelCount > 1) {
        // FFmpeg's own down-mix adds the channels' power: two channels carrying one signal come out 3 dB
        // louder, and loud speech clips. A microphone's channels hear the same sound, so mono is their mean.
        const std::vector<double> mean(input.channelCount, 1.0 / input.channelCount);
        // The matrix has to be set between allocation and swr_init. For stereo it is the row 0.5,
        // 0.5, so two samples of 0.8 give 0.8.
        if (swr_set_matrix(impl->context, mean.data(), static_cast<int>(input.channelCount)) < 0) return nullptr;
    }
    if (swr_init(impl->context) < 0) return nullptr;
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, output, std::move(impl)));
}

void AudioConverter::convert(const PcmBuffer& input, PcmBuffer& output, bool flush) {
    if (input.format() != input_ || output.format() != output_) {
        throw AudioConverterError("Buffer formats do not match the converter's formats");
    }
    SwrContext* context = impl_->context;
    const int capacity = static_cast<int>(std::min<std::uint32_t>(output.frameCapacity(), INT32_MAX));
    const int inputFrames = static_cast<int>(std::min<std::uint32_t>(input.frameLength(), INT32_MAX));
    auto in = planesOf<const PcmBuffer, const std::uint8_t*>(input, 0);
    auto out = planesOf<PcmBuffer, std::uint8_t*>(output, 0);
    // Converted audio beyond the capacity stays queued in the context and comes out in later
    // calls.
    int written = swr_convert(context, out.data(), capacity, in.data(), inputFrames);
    if (written < 0) throw AudioConverterError(ffmpeg::errorText(written));
    // Null input asks for the resampler's delayed tail. Each pass writes behind the frames already
    // there, until nothing is left or the output is full.
    while (flush && written < capacity) {
        out = planesOf<PcmBuffer, std::uint8_t*>(output, static_cast<std::size_t>(written));
        const int drained = swr_convert(context, out.data(), capacity - written, nullptr, 0);
        if (drained < 0) throw AudioConverterError(ffmpeg::errorText(drained));
        if (drained == 0) break;
        written += drained;
    }
    output.setFrameLength(static_cast<std::uint32_t>(written));
    // Initialising again clears the end-of-stream state and the history, so the next call starts a
    // new stream. A tail that did not fit is dropped here, so a flushing call needs enough output
    // capacity.
    if (flush && swr_init(context) < 0) throw AudioConverterError("cannot reset the resampler");
}

}  // namespace platform::audio
