#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioFileLoading.h"
#include "engine/Core/Audio/AudioInputConfig.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioFormat.h"

namespace sonara {

// A file's 16 kHz mono samples, decoded and converted one piece at a time as they are asked for: the samples
// AudioFileLoading::loadAudioAsFloatArray gives from the file's start, without ever holding more than one piece.
// The pieces are those of that loader: segments of 600 s, each read and converted
// Constants::defaultAudioReadFrameSize frames at a time (each read down-mixed and resampled on its own, the
// segment cut at its computed length), and a 16 kHz mono file read as it is, `directReadFrames` at a time. So
// what it holds is one read buffer and one converted piece, whatever the file's length.
//
// What reading had to repair is said once, when the end of the file is first reached (as the loader says it
// once the file is loaded). Not for use by two threads at once.
class AudioFileStream {
public:
    // Frames of a 16 kHz mono file read at once: one model window.
    static constexpr std::uint32_t directReadFrames = 480000;

    // Opens the file. Throws what loadAudioAsFloatArray throws before it reads: WhisperError loadAudioFailed
    // for a missing path or a file too long for a buffer, the file's own error when it is no audio.
    AudioFileStream(const std::string& path, const AudioInputConfig::ChannelMode& channelMode);
    ~AudioFileStream();
    AudioFileStream(const AudioFileStream&) = delete;
    AudioFileStream& operator=(const AudioFileStream&) = delete;

    // Appends the next piece's samples to `samples`: true with at least one sample appended, false with none at
    // the end of the file. Throws WhisperError loadAudioFailed when a piece cannot be read or converted.
    bool read(std::vector<float>& samples);
    // Samples handed on since the start.
    std::int64_t position() const { return position_; }
    bool ended() const { return ended_; }
    // Starts again from the first sample. The rest of the file is read (and dropped) first, so that what
    // reading repairs is counted over the whole file once.
    void rewind();

    // The samples the file would give by its declared length; the exact count is known only at its end (a file
    // whose stream ends early or has frames that do not decode gives fewer).
    std::int64_t expectedCount() const;
    const std::string& path() const { return path_; }

private:
    struct Segment;
    // Starts the next segment; false when none is left.
    bool beginSegment();
    // Reads one piece of the current segment into `samples`; ends the segment after its last piece.
    void readPiece(std::vector<float>& samples);

    std::string path_;
    AudioInputConfig::ChannelMode channelMode_;
    std::unique_ptr<platform::audio::AudioFile> file_;
    platform::audio::AudioFormat outputFormat_;
    double duration_ = 0;
    bool direct_ = false;
    AudioBufferPtr readBuffer_;

    double time_ = 0;  // seconds: where the next segment begins
    std::unique_ptr<Segment> segment_;
    std::int64_t position_ = 0;
    bool ended_ = false;
    bool repairsReported_ = false;
};

}  // namespace sonara
