#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

namespace platform::audio {

// A failure to open or read an audio file; the message names the file and the problem.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An audio file opened for reading as deinterleaved 32-bit floats at the file's own sample rate and
// channel count, read sequentially from a frame position that can be moved sample-accurately.
//
// Damage inside a file is read past rather than refused: frames the decoder cannot read are left out (as
// the ffmpeg tool does), and samples that are no sound (NaN, infinite or out of range) are delivered as 0,
// since one of them would spread through every later stage. What was repaired so far is kept for the
// caller to report.
//
// Files are untrusted: only local files are opened (FFmpeg's "file" protocol alone) and only audio
// and media container formats are probed, so a playlist or concat file cannot pull in the network
// or other files.
class AudioFile {
public:
    // The sample rates files may have: telephone speech is 8 kHz, studio audio up to 768 kHz.
    static constexpr int minimumSampleRate = 1000;
    static constexpr int maximumSampleRate = 768000;
    // The largest sample magnitude read as sound: 2^24, beyond the level of any recording, even one stored as
    // unscaled 16- or 24-bit integers. Far beyond it a window's spectrum overflows 32-bit floats.
    static constexpr float maximumSampleMagnitude = 16777216.0f;
    // NaN, infinite or beyond maximumSampleMagnitude.
    static bool isUnusableSample(float sample) { return !(std::abs(sample) <= maximumSampleMagnitude); }

    // Throws AudioFileError when the file cannot be opened, holds no audio stream, claims a sample rate
    // outside the range above or holds frames of which none decodes.
    static std::unique_ptr<AudioFile> open(const std::string& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::string& path() const;
    // The stored rate and channel count, and the format reads deliver (the same, deinterleaved).
    const AudioFormat& fileFormat() const;
    const AudioFormat& processingFormat() const;
    // Length in frames, as the container declares it (exact for PCM, FLAC and Ogg; estimated for some
    // compressed streams, whose reads then end early or stop at this length).
    std::int64_t length() const;

    std::int64_t framePosition() const;
    // Moves the read position; a position past the end reads nothing. Throws AudioFileError on a
    // negative position or a failed rewind.
    void setFramePosition(std::int64_t position);

    // What reading has had to repair so far.
    struct Repairs {
        static constexpr std::size_t listedTimes = 5;
        std::int64_t skippedFrames = 0;         // frames of the stream that could not be decoded
        std::vector<double> skippedFrameTimes;  // where the first `listedTimes` of them begin, in seconds
        std::int64_t unusableSamples = 0;       // delivered as 0 (isUnusableSample), every channel counted
    };
    const Repairs& repairs() const;

    // Reads up to `frameCount` frames (at most the buffer's capacity) from the read position into the
    // buffer, which must be in the processing format; sets its frame length to what was read (fewer at
    // the end of the file) and advances the position by as much. Throws AudioFileError, also when the
    // stream ends without one frame that decodes.
    void read(PcmBuffer& buffer, std::uint32_t frameCount);

private:
    struct Impl;
    explicit AudioFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
