/*
 * Hands a file's sound on as 16 kHz mono samples, one piece per read() call, so that a long file
 * is never held whole. read() opens stretches of the file with beginSegment() and drains each with
 * readPiece(), which appends the samples directly when the file already has that format and
 * converts them otherwise. Both work through the read position of the one open file:
 * beginSegment() sets it and readPiece() carries on from it, so nothing else may move it in
 * between.
 */
#include "engine/Core/Audio/AudioFileStream.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/Core/Audio/AudioFilePieces.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/audio/PcmBuffer.h"

namespace sonara {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;
using audiofile::twoDecimals;

namespace {

// The exception's text is general; the cause has gone to the error log before this is called.
[[noreturn]] void failConversion() { throw WhisperError::loadAudioFailed("Failed to process audio buffer"); }

}  // namespace

// The segment being read: its frames end at `endPosition`, and a converted segment keeps at most `capacity`
// samples of what its pieces give.
struct AudioFileStream::Segment {
    // A position in the file, in frames at the file's own rate, while `capacity` and `given` count
    // 16 kHz samples.
    std::int64_t endPosition = 0;
    // Stays 0, and is not consulted, when samples are taken over without conversion.
    std::int64_t capacity = 0;
    std::int64_t given = 0;
    bool done = false;
};

AudioFileStream::AudioFileStream(const std::string& path, const AudioInputConfig::ChannelMode& channelMode)
    : path_(path),
      channelMode_(channelMode),
      outputFormat_(*AudioFormat::standard(AudioFileLoading::targetSampleRate, 1)) {
    // With an error code, a failing lookup counts as a missing path instead of throwing a
    // filesystem error.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    }
    file_ = AudioFile::open(path);
    const auto& format = file_->fileFormat();
    if (static_cast<double>(file_->length()) > audiofile::maxFrames) {
        throw WhisperError::loadAudioFailed("Audio file is too long: " + std::to_string(file_->length()) + " frames");
    }
    duration_ = static_cast<double>(file_->length()) / format.sampleRate;
    direct_ = format.sampleRate == AudioFileLoading::targetSampleRate && format.channelCount == 1;
    // One buffer serves every read; its capacity sets the largest piece.
    readBuffer_ = PcmBuffer::create(file_->processingFormat(),
                                    direct_ ? directReadFrames : Constants::defaultAudioReadFrameSize);
    if (!readBuffer_) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
}

// Defined after Segment, so that the type is complete where `segment_` is destroyed.
AudioFileStream::~AudioFileStream() = default;

// Computed from the declared length, fraction dropped: 1000 frames at 44100 Hz give 362. A file
// that ends early yields fewer.
std::int64_t AudioFileStream::expectedCount() const {
    return static_cast<std::int64_t>(duration_ * AudioFileLoading::targetSampleRate);
}

bool AudioFileStream::read(std::vector<float>& samples) {
    const auto before = samples.size();
    // A piece may add nothing (an empty read, or a segment already at its capacity), so this goes
    // on until samples arrive or the file ends; true therefore means at least one new sample.
    while (samples.size() == before) {
        if ((!segment_ || segment_->done) && !beginSegment()) {
            ended_ = true;
            if (!repairsReported_) AudioFileLoading::reportRepairs(path_, file_->repairs());
            // Not reset by rewind(), so a second pass does not repeat the remark.
            repairsReported_ = true;
            return false;
        }
        readPiece(samples);
    }
    position_ += static_cast<std::int64_t>(samples.size() - before);
    return true;
}

void AudioFileStream::rewind() {
    // The rest is decoded and dropped first, so that the remark on repairs is made at the end of a
    // full pass even if the caller stopped early. The resets must follow, since read() advances
    // the same state.
    std::vector<float> rest;
    while (read(rest)) rest.clear();
    time_ = 0;
    segment_.reset();
    position_ = 0;
    ended_ = false;
}

// The segments of loadAudioAsFloatArray: [time, min(duration, time + 600)) seconds, turned into frames as
// loadAudio turns them.
bool AudioFileStream::beginSegment() {
    // The negated comparison also ends the stream when the duration is not a number. A 1500 s file
    // gives segments 0-600, 600-1200 and 1200-1500.
    if (!(time_ < duration_)) return false;
    const double segmentEnd = std::min(duration_, time_ + AudioFileLoading::segmentLength);
    const double rate = file_->fileFormat().sampleRate;
    const auto frames = audiofile::frameRange(rate, file_->length(), time_, segmentEnd);
    time_ = segmentEnd;
    file_->setFramePosition(frames.start);

    auto segment = std::make_unique<Segment>();
    segment->endPosition = std::min(frames.start + frames.count, file_->length());
    if (!direct_) {
        // For example, 600 s at 44100 Hz are 26460000 frames, which become 9600000 samples.
        const double capacity = std::floor(static_cast<double>(frames.count) / rate * outputFormat_.sampleRate);
        if (!(capacity <= audiofile::maxFrames)) {
            Logging::error("Converted audio would hold " + Logging::describe(capacity) +
                           " frames, more than a buffer can");
            failConversion();
        }
        segment->capacity = static_cast<std::int64_t>(capacity);
        Logging::debug("Resampling " + twoDecimals(static_cast<double>(frames.count) / rate) + " seconds of audio");
    }
    segment->done = frames.start >= segment->endPosition;
    segment_ = std::move(segment);
    return true;
}

// Needs a segment that is not done: the frames left must be positive before they are narrowed to
// 32 bits.
void AudioFileStream::readPiece(std::vector<float>& samples) {
    auto& segment = *segment_;
    const std::int64_t position = file_->framePosition();
    const auto count = static_cast<std::uint32_t>(
        std::min<std::int64_t>(segment.endPosition - position, readBuffer_->frameCapacity()));
    const std::int64_t next = position + count;
    if (!direct_) {
        const double rate = file_->fileFormat().sampleRate;
        Logging::debug("Resampling " + twoDecimals(static_cast<double>(position) / rate) + "s - " +
                       twoDecimals(static_cast<double>(next) / rate) + "s");
    }
    try {
        file_->read(*readBuffer_, count);
    } catch (const std::exception& error) {
        if (direct_) throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + error.what());
        Logging::error(std::string("Error reading audio file: ") + error.what());
        failConversion();
    }
    // A short read means the file holds less than it declared: it has ended.
    const bool ended = readBuffer_->frameLength() < count;
    // Set before the early return below, so that an empty read makes read() move on to the next
    // segment instead of trying this one again.
    segment.done = next >= segment.endPosition || ended;
    const std::int64_t read = readBuffer_->frameLength();
    if (read == 0) return;
    if (direct_) {
        const float* channel = readBuffer_->floatChannelData(0);
        samples.insert(samples.end(), channel, channel + read);
        return;
    }
    const auto piece = audiofile::convertPiece(readBuffer_, channelMode_, outputFormat_);
    if (!piece) failConversion();
    // Pieces are converted separately, so their lengths may add up to more than the segment's; the
    // surplus is cut from the end.
    const auto kept = std::min<std::int64_t>(piece->frameLength(), segment.capacity - segment.given);
    const float* channel = piece->floatChannelData(0);
    samples.insert(samples.end(), channel, channel + kept);
    segment.given += kept;
}

}  // namespace sonara
