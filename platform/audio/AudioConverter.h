#pragma once

#include <memory>
#include <stdexcept>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

namespace platform::audio {

class AudioConverterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converts float PCM between rates, channel counts and layouts with a band-limited resampler. Mono is
// made as the mean of the input's channels, so a signal present in every channel keeps its level.
// Every input frame is fed exactly once; a flush drains the filter's tail so a block converted on
// its own ends where its input ends.
class AudioConverter {
public:
    // Nothing when FFmpeg's resampler refuses the pair of formats.
    static std::unique_ptr<AudioConverter> create(const AudioFormat& input, const AudioFormat& output);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    // Converts every filled frame of `input` into `output` (its frame length is set to what was
    // written, at most its capacity). With `flush` the filter is drained and the converter starts
    // afresh for the next call; without it the filter keeps its history, for a continuous stream,
    // and frames it still holds come out with the next call. Output beyond the capacity is dropped.
    // Throws AudioConverterError on mismatched formats or a resampler failure.
    void convert(const PcmBuffer& input, PcmBuffer& output, bool flush = true);

private:
    struct Impl;
    AudioConverter(const AudioFormat& input, const AudioFormat& output, std::unique_ptr<Impl> impl);
    AudioFormat input_, output_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
