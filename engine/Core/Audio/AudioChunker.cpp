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
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    if (sampleCount <= maxChunkLength) return {{0, sampleCount}};
    std::vector<Range> chunks;
    for (const auto& clip : seekClips(decodeOptions.value_or(DecodingOptions{}), sampleCount)) {
        std::int64_t start = clip.start;
        std::int64_t paddedEnd = 0;
        if (__builtin_sub_overflow(clip.end, windowPadding_, &paddedEnd)) {
            paddedEnd = windowPadding_ < 0 ? std::numeric_limits<std::int64_t>::max()
                                           : std::numeric_limits<std::int64_t>::min();
        }
        const std::int64_t clipEnd = std::min(clip.end, sampleCount);
        while (start < paddedEnd) {
            if (start < 0 || start >= sampleCount) {
                throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            }
            std::int64_t end = clipEnd;
            std::int64_t windowEnd = 0;
            if (!__builtin_add_overflow(start, maxChunkLength, &windowEnd) && windowEnd < clip.end) {
                end = splitOnMiddleOfLongestSilence(samples, start, std::min(windowEnd, sampleCount));
            }
            if (end <= start) break;
            logChunk(start, end);
            chunks.push_back({start, end});
            start = end;
            // A clip reaching past the recording ends with the recording's last sample.
            if (start >= sampleCount) break;
        }
    }
    return chunks;
}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(std::span<const float> audioArray, std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
    if (endIndex <= startIndex) return endIndex;
    const std::int64_t middle = startIndex + (endIndex - startIndex) / 2;
    auto decisions = vad_->voiceActivity(
        audioArray.subspan(static_cast<std::size_t>(middle), static_cast<std::size_t>(endIndex - middle)));
    // Only frames that start inside the searched half count, whatever the detector reports.
    const std::int64_t frameLength = vad_->frameLengthSamples();
    const std::int64_t span = endIndex - middle;
    const std::int64_t frames = span / frameLength + (span % frameLength != 0 ? 1 : 0);
    if (static_cast<std::int64_t>(decisions.size()) > frames) decisions.resize(static_cast<std::size_t>(frames));
    const auto silence = vad_->findLongestSilence(decisions);
    if (!silence) return endIndex;
    const std::int64_t middleFrame = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
    std::int64_t offset = 0;
    if (middleFrame < 0 || __builtin_mul_overflow(middleFrame, frameLength, &offset)) return endIndex;
    return middle + std::min(offset, span);
}

}  // namespace sonara
