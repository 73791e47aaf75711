#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Models/DecodingResult.h"
#include "engine/Core/Models/TranscriptionSegment.h"
#include "engine/Core/Models/TranscriptionTimings.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Models/WordTiming.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// Where the next window starts, and the window's segments; no segment list for a silent window.
struct SeekPointAndSegments {
    std::int64_t seek = 0;
    std::optional<std::vector<TranscriptionSegment>> segments{};
};

// A monotonic token-to-frame path: pairs (textIndices[k], timeIndices[k]) from the first cell to
// the last.
struct AlignmentPath {
    std::vector<std::int64_t> textIndices;
    std::vector<std::int64_t> timeIndices;
};

struct WordDurationConstraints {
    float median = 0;
    float max = 0;
};

struct CostAndTrace {
    double cost = 0;
    std::int64_t trace = 0;  // 0 diagonal, 1 up (tokens), 2 left (frames)
};

// Cuts a decoded window into timed segments and times their words.
class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;

    // Positions and sizes are sample counts; `timeToken` is the id of the first timestamp token.
    // `specialToken` is not used. Never throws.
    virtual SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                          const DecodingOptions& options, std::int64_t allSegmentsCount,
                                                          std::int64_t currentSeek, std::int64_t segmentSize,
                                                          std::int64_t sampleRate, std::int64_t timeToken,
                                                          std::int64_t specialToken,
                                                          const WhisperTokenizer& tokenizer) const = 0;

    // The segments with their words, one per input segment in order. `alignmentWeights` has one row
    // per decoder position and one column per frame; the window's first token (the start of
    // transcript) sits at row `transcriptStartRow`, after any previous-text prompt. `segmentSize`,
    // `options` and `timings` are not used. Throws WhisperError (segmentingFailed).
    virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::ml::MultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
        std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
        const DecodingOptions& options, const TranscriptionTimings& timings, std::int64_t transcriptStartRow) const = 0;
};

// The default seeker. Stateless: one object serves any number of concurrent transcriptions.
class SegmentSeeker : public SegmentSeeking {
public:
    SegmentSeeker() = default;

    SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                                  std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                  std::int64_t segmentSize, std::int64_t sampleRate,
                                                  std::int64_t timeToken, std::int64_t specialToken,
                                                  const WhisperTokenizer& tokenizer) const override;

    // Dynamic time warping of a two-dimensional matrix [tokens, frames] on its negated weights; an
    // empty path for a matrix without rows or columns.
    virtual AlignmentPath dynamicTimeWarping(const platform::ml::MultiArray& matrix) const;
    // The cheapest step into a cell; ties not won outright by the diagonal or the up step go left.
    virtual CostAndTrace minCostAndTrace(double costDiagonal, double costUp, double costLeft, double matrixValue) const;
    virtual AlignmentPath backtrace(const std::vector<std::vector<std::int64_t>>& traceMatrix) const;
    // Glues prepended marks onto the following word and appended marks onto the preceding one, then
    // drops entries that are empty or only a mark.
    virtual std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                      std::string_view prepended, std::string_view appended) const;
    // The words of the tokens timed from the warping path, with their probabilities. Empty for fewer
    // than two words. `tokenLogProbs` must cover every token.
    virtual std::vector<WordTiming> findAlignment(std::span<const std::int64_t> wordTokenIds,
                                                  const platform::ml::MultiArray& alignmentWeights,
                                                  std::span<const float> tokenLogProbs,
                                                  const WhisperTokenizer& tokenizer,
                                                  const std::optional<TranscriptionTimings>& timings) const;

    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::ml::MultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
        std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
        const DecodingOptions& options, const TranscriptionTimings& timings,
        std::int64_t transcriptStartRow) const override;

    // The median of the positive word durations (upper middle for an even count) capped at 0.7 s,
    // and twice that.
    virtual WordDurationConstraints calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const;
    virtual std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                          float maxDuration) const;
    virtual std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
        const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment,
        std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
        const WhisperTokenizer& tokenizer) const;
};

}  // namespace sonara
