#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/Models/TranscriptionSegment.h"
#include "engine/Core/Models/WordTiming.h"

namespace sonara {

// Operations on segments, word lists and whole results. Arguments are never changed.
struct TranscriptionUtilities {
    TranscriptionUtilities() = delete;

    // The segment moved `seekTime` seconds later: seek by seekTime × 16000 samples (single precision,
    // truncated), start, end and every word's times by seekTime. An offset that is not finite or
    // does not fit, or a seek that would overflow, throws std::invalid_argument.
    static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);

    // One line per segment: "[start --> end] text" with two-decimal times, or the text alone.
    static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                   bool withTimestamps = true);

    // The words of `second` from its start for as long as their normalized texts match `first`'s.
    static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                           const std::vector<WordTiming>& second);
    // `second` without that common prefix.
    static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                              const std::vector<WordTiming>& second);

    // One result from several (null entries produced nothing): texts joined by a blank, or the
    // confirmed words concatenated when given; segments renumbered per result; the first language
    // ("en" without any); timings summed, or the extreme taken, field by field; no seek time.
    static std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
        const std::vector<std::shared_ptr<TranscriptionResult>>& results,
        const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
};

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps = true);
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

}  // namespace sonara
