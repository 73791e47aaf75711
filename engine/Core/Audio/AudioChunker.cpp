/*
 * Cuts long audio into sample ranges and later moves the results of those ranges back onto the
 * recording's time line. chunkAll() copies the samples of the ranges chunkRanges() collects, and
 * chunkRanges() collects what forEachChunkRange() reports, so the cutting rules live in that one
 * loop. The loop reaches the audio only through a SampleSource and asks
 * splitOnMiddleOfLongestSilence() for a cut when a window ends before its clip does.
 * updateSeekOffsetsForResults() pairs outcomes with chunks by index and changes the result objects
 * it is given, so running it twice over the same results would shift their segments twice.
 */
#include "engine/Core/Audio/AudioChunker.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/Core/Audio/EnergyVAD.h"
#include "engine/Core/Results/ResultOperations.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {
namespace {

constexpr float kSampleRate = 16000.0f;

void logChunk(std::int64_t start, std::int64_t end) {
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    Logging::debug("Found chunk from " + Logging::formatTimestamp(static_cast<float>(start) / kSampleRate) + " to " +
                   Logging::formatTimestamp(static_cast<float>(end) / kSampleRate));
}

// Turns a refused clip list into the WhisperError that callers of the chunker are promised;
// exceptions of other types pass through unchanged.
std::vector<SeekClip> seekClips(const DecodingOptions& options, std::int64_t sampleCount) {
    try {
        return options.prepareSeekClips(sampleCount);
    } catch (const std::invalid_argument& error) {
        throw WhisperError::audioProcessingFailed(error.what());
    }
}

void logFailedChunk(std::size_t index, const std::string& description) {
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    Logging::debug("Error transcribing chunk " + std::to_string(index) + ": " + description);
}

}  // namespace

TranscriptionResults AudioChunking::updateSeekOffsetsForResults(
    const std::vector<Result<TranscriptionResults>>& chunkedResults, const std::vector<AudioChunk>& audioChunks) const {
    TranscriptionResults updated;
    for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
        const auto& outcome = chunkedResults[i];
        if (!outcome.isSuccess()) {
            logFailedChunk(i, outcome.errorMessage());
            continue;
        }
        // Tested after the failure check, so a failed outcome without a chunk is still logged with
        // its own error.
        if (i >= audioChunks.size()) {
            logFailedChunk(i, "no audio chunk for its results");
            continue;
        }
        const float seekTime = static_cast<float>(audioChunks[i].seekOffsetIndex) / kSampleRate;
        for (const auto& result : outcome.get()) {
            result->setSeekTime(seekTime);
            result->modifySegments([seekTime](std::vector<TranscriptionSegment>& segments) {
                for (auto& segment : segments)
                    segment = TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
            });
            updated.push_back(result);
        }
    }
    return updated;
}

// A null detector is replaced here, so the other methods use vad_ without checking it.
VADAudioChunker::VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>()) {}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    std::vector<AudioChunk> chunks;
    for (const auto& range : chunkRanges(audioArray, maxChunkLength, decodeOptions)) {
        chunks.push_back(
            {range.start, std::vector<float>(audioArray.begin() + range.start, audioArray.begin() + range.end)});
    }
    return chunks;
}

std::vector<VADAudioChunker::Range> VADAudioChunker::chunkRanges(std::span<const float> samples,
                                                                 std::int64_t maxChunkLength,
                                                                 const std::optional<DecodingOptions>& decodeOptions) {
    ArraySampleSource audio(samples);
    std::vector<Range> chunks;
    forEachChunkRange(audio, maxChunkLength, decodeOptions, [&chunks](const Range& range) { chunks.push_back(range); });
    return chunks;
}

void VADAudioChunker::forEachChunkRange(SampleSource& audio, std::int64_t maxChunkLength,
                                        const std::optional<DecodingOptions>& decodeOptions,
                                        const std::function<void(const Range&)>& found) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // Whether the audio holds more than maxChunkLength samples; their count where it does not.
    if (const auto count = audio.countUpTo(SampleSource::advanced(maxChunkLength, 1)); count <= maxChunkLength) {
        // An empty recording also ends here, as the single range {0, 0}, when maxChunkLength is 0
        // or more.
        found({0, count});
        return;
    }
    const auto options = decodeOptions.value_or(DecodingOptions{});
    // Without clip timestamps the one clip is the whole audio, whose end each step below looks for only as far
    // as it reaches; with them the clips are cut from the whole count.
    const bool wholeAudio = options.clipTimestamps.empty();
    const auto clips = wholeAudio ? std::vector<SeekClip>{{0, largest}} : seekClips(options, audio.count());
    // Every comparison of a step is with a place at most `reach` samples past its start, so the count up to
    // one past that is as good as the whole count.
    const std::int64_t reach = std::max({maxChunkLength, windowPadding_, std::int64_t{0}});
    for (const auto& clip : clips) {
        std::int64_t start = clip.start;
        while (true) {
            // With a window of 480000 and a padding of 16000, a step at 0 counts up to 480001: a
            // lower answer is the recording's real end, while 480001 only says that the audio goes
            // on past the window.
            const std::int64_t sampleCount = audio.countUpTo(
                SampleSource::advanced(SampleSource::advanced(start, reach), 1));
            const std::int64_t clipEnd = wholeAudio ? sampleCount : clip.end;
            std::int64_t paddedEnd = 0;
            // Saturates instead of wrapping: a negative padding that overflows puts the limit at
            // the largest value, a positive one at the smallest, which ends the clip.
            if (__builtin_sub_overflow(clipEnd, windowPadding_, &paddedEnd)) {
                paddedEnd = windowPadding_ < 0 ? largest : std::numeric_limits<std::int64_t>::min();
            }
            // A rest no longer than the padding gets no chunk: with 12000 samples left and a
            // padding of 16000, the clip ends here. Because this comes before the bounds check,
            // such a clip is passed over even if it starts outside the recording.
            if (!(start < paddedEnd)) break;
            if (start < 0 || start >= sampleCount) {
                throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            }
            std::int64_t end = std::min(clipEnd, sampleCount);
            std::int64_t windowEnd = 0;
            // Only a window that ends strictly before the clip is searched for silence; a rest
            // that fits exactly is taken whole. An overflowing sum lies past any clip end, so it
            // also takes the rest.
            if (!__builtin_add_overflow(start, maxChunkLength, &windowEnd) && windowEnd < clipEnd) {
                end = splitOnMiddleOfLongestSilence(audio, start, std::min(windowEnd, sampleCount));
            }
            // A maxChunkLength below 1 gives an end that is not past the start; without this stop
            // the loop would never advance.
            if (end <= start) break;
            logChunk(start, end);
            found({start, end});
            start = end;
            // A clip reaching past the recording ends with the recording's last sample.
            if (start >= sampleCount) break;
        }
    }
}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(SampleSource& audio, std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
    if (endIndex <= startIndex) return endIndex;
    const std::int64_t middle = startIndex + (endIndex - startIndex) / 2;
    auto decisions = vad_->voiceActivity(audio.samples(middle, endIndex - middle));
    // Only frames that start inside the searched half count, whatever the detector reports.
    const std::int64_t frameLength = vad_->frameLengthSamples();
    const std::int64_t span = endIndex - middle;
    // Division rounded up, so a partial last frame counts: with frames of 1600 samples, a span of
    // 240000 gives 150 and 240001 gives 151.
    const std::int64_t frames = span / frameLength + (span % frameLength != 0 ? 1 : 0);
    if (static_cast<std::int64_t>(decisions.size()) > frames) decisions.resize(static_cast<std::size_t>(frames));
    const auto silence = vad_->findLongestSilence(decisions);
    if (!silence) return endIndex;
    // For the window 0 to 480000 the search starts at 240000. With frames of 1600 samples, a
    // silence from frame 40 to 60 has its middle at frame 50, which is 80000 samples on, so the
    // cut falls at 320000.
    const std::int64_t middleFrame = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
    std::int64_t offset = 0;
    if (middleFrame < 0 || __builtin_mul_overflow(middleFrame, frameLength, &offset)) return endIndex;
    return middle + std::min(offset, span);
}

}  // namespace sonara
