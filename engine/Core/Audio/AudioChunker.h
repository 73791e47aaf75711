#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/Core/Audio/SampleSource.h"
#include "engine/Core/Audio/VoiceActivityDetector.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Models/AudioChunk.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Utilities/Result.h"

namespace sonara {

// Cuts a recording longer than one model window into chunks that are transcribed independently.
class AudioChunking {
public:
    virtual ~AudioChunking() = default;

    // The chunks of the recording in recording order, none longer than `maxChunkLength` samples.
    // Blocking: the pipeline runs it on a task of its own. Throws WhisperError.
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodeOptions) = 0;

    // Moves every chunk's results onto the recording's time line: segments (and their words) later
    // by the chunk's start in seconds, each result's seekTime set to that start. The results are
    // changed in place and returned in chunk order, then result order. Outcome i belongs to chunk i;
    // a failed outcome, or one without a chunk, is dropped with a debug line.
    TranscriptionResults updateSeekOffsetsForResults(const std::vector<Result<TranscriptionResults>>& chunkedResults,
                                                     const std::vector<AudioChunk>& audioChunks) const;
};

// Cuts each window in the middle of the longest silence its detector finds in the window's second
// half, so every chunk but a clip's last holds at least half a window. Holds no state between calls.
class VADAudioChunker : public AudioChunking {
public:
    // `windowPadding` in samples: a clip is cut further only while more than this many samples of it
    // remain. Without a detector the chunker uses the default EnergyVAD.
    explicit VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    // A recording of at most `maxChunkLength` samples is one chunk at 0 holding the samples
    // themselves. Otherwise each clip of the options' clip timestamps (the whole recording without
    // them) is cut from its start; a clip that reaches past the recording is held at its last sample.
    // A clip starting outside the recording fails with audioProcessingFailed "startIndex is outside
    // the buffer size". A `maxChunkLength` below 1 leaves a longer recording without chunks.
    std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) override;

    // Where chunkAll() cuts, [start, end) sample ranges, without copying any samples: long recordings
    // are then copied a few chunks at a time.
    struct Range {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    std::vector<Range> chunkRanges(std::span<const float> audioArray, std::int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions);
    // The same ranges handed to `found` one at a time, in recording order, each as soon as it is known: the audio
    // is read no further than a window (or the padding, if longer) past the chunk's start, so a file read as it
    // goes is held a window at a time when `found` releases what it has taken. With clip timestamps the audio is
    // counted first.
    void forEachChunkRange(SampleSource& audio, std::int64_t maxChunkLength,
                           const std::optional<DecodingOptions>& decodeOptions,
                           const std::function<void(const Range&)>& found);

    const VoiceActivityDetector& vad() const { return *vad_; }

private:
    // The sample index in [middle of the window, endIndex] where the window [startIndex, endIndex) is cut.
    std::int64_t splitOnMiddleOfLongestSilence(SampleSource& audio, std::int64_t startIndex,
                                               std::int64_t endIndex) const;

    std::int64_t windowPadding_;
    std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace sonara
