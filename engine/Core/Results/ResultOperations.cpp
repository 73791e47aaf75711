/*
 * Moves segments in time, prints them as lines, compares word lists and merges several
 * transcription results into one. A merge first settles the text, then gathers segments, language
 * and timings from the results that are present, and finally reduces the timings to one set. The
 * functions keep no state between calls and work on copies of what they are given.
 */
#include "engine/Core/Results/ResultOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/UnicodeText.h"

namespace sonara {
namespace {

using Timings = TranscriptionTimings;
using Member = double Timings::*;

constexpr float kSampleRate = 16000.0f;
constexpr float kInt64Limit = 9223372036854775808.0f;  // 2^63, exact in float

std::int64_t shiftedSeek(std::int64_t seek, float seekTime) {
    // Truncation is toward zero: 1.5 s moves the seek by 24000 samples, 0.0001 s (1.6 samples) by
    // 1 and -0.0001 s by -1.
    const float offset = std::trunc(seekTime * kSampleRate);
    // Must come before the cast below, which is undefined for a value int64 cannot hold. The upper
    // bound is excluded because 2^63 is one past the largest int64, while -2^63 itself still fits.
    if (!std::isfinite(offset) || offset >= kInt64Limit || offset < -kInt64Limit) {
        throw std::invalid_argument("Seek time " + std::to_string(seekTime) + " has no sample offset");
    }
    std::int64_t shifted = 0;
    // The offset may fit while its sum with the seek does not; the builtin reports that instead of
    // running into undefined signed overflow.
    if (__builtin_add_overflow(seek, static_cast<std::int64_t>(offset), &shifted)) {
        throw std::invalid_argument("Seek time " + std::to_string(seekTime) + " moves the seek out of range");
    }
    return shifted;
}

// Pointers to members compare equal when they name the same member, so a field is classified by
// identity and not by its name.
bool isOneOf(Member member, std::initializer_list<Member> members) {
    return std::find(members.begin(), members.end(), member) != members.end();
}

// Field by field over the present results: earliest clocks, longest loads, sums of the rest; the
// full pipeline counts overlapping runs once.
Timings mergedTimings(const std::vector<Timings>& sheets) {
    Timings merged;
    for (const auto& field : Timings::fields()) merged.*field.member = 0;
    if (sheets.empty()) return merged;

    const std::initializer_list<Member> smallest = {&Timings::pipelineStart, &Timings::firstTokenTime};
    const std::initializer_list<Member> largest = {&Timings::modelLoading, &Timings::prewarmLoadTime,
                                                   &Timings::encoderLoadTime, &Timings::decoderLoadTime,
                                                   &Timings::tokenizerLoadTime};
    // The loop skips these, so they keep the 0 set above; only the full pipeline gets a value
    // afterwards, because it needs the merged start.
    const std::initializer_list<Member> zeroed = {&Timings::encoderSpecializationTime,
                                                  &Timings::decoderSpecializationTime, &Timings::fullPipeline};
    for (const auto& field : Timings::fields()) {
        const Member member = field.member;
        if (isOneOf(member, zeroed)) continue;
        // Starts from the first sheet and not from 0, which would win every minimum over positive
        // clocks. Starts of 100 and 130 give 100, model loads of 2 and 3 give 3, and a summed
        // field with 2 and 3 gives 5.
        double value = sheets.front().*member;
        for (std::size_t i = 1; i < sheets.size(); ++i) {
            const double next = sheets[i].*member;
            value = isOneOf(member, smallest)  ? std::min(value, next)
                    : isOneOf(member, largest) ? std::max(value, next)
                                               : value + next;
        }
        merged.*member = value;
    }

    double sum = 0;
    double latestEnd = sheets.front().pipelineStart + sheets.front().fullPipeline;
    for (const auto& sheet : sheets) {
        sum += sheet.fullPipeline;
        latestEnd = std::max(latestEnd, sheet.pipelineStart + sheet.fullPipeline);
    }
    // The smaller of total work and elapsed span. Runs of 10 s starting at 0 and 5 overlap: the
    // sum is 20, the span 15, so 15 is kept. Runs of 5 s starting at 0 and 20 leave a gap: the
    // span is 25, the sum 10, so the idle time is not counted. The loop above must already have
    // set the merged start.
    merged.fullPipeline = std::min(sum, latestEnd - merged.pipelineStart);
    return merged;
}

}  // namespace

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
    TranscriptionSegment shifted = segment;
    shifted.seek = shiftedSeek(segment.seek, seekTime);
    shifted.start += seekTime;
    shifted.end += seekTime;
    // The word list is optional; a segment without one stays without one.
    if (shifted.words) {
        for (auto& word : *shifted.words) {
            word.start += seekTime;
            word.end += seekTime;
        }
    }
    return shifted;
}

std::vector<std::string> TranscriptionUtilities::formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                                bool withTimestamps) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments) {
        lines.push_back(withTimestamps ? "[" + Logging::formatTimestamp(segment.start) + " --> " +
                                             Logging::formatTimestamp(segment.end) + "] " + segment.text
                                       : segment.text);
    }
    return lines;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                                        const std::vector<WordTiming>& second) {
    std::vector<WordTiming> prefix;
    const auto count = std::min(first.size(), second.size());
    // Stops at the first mismatch, so words that agree again further on do not count. The size
    // bound is tested first, which keeps both indexes in range.
    for (std::size_t i = 0; i < count && normalized(first[i].word) == normalized(second[i].word); ++i) {
        // Takes the entry of the second list, so its spelling, tokens and times survive where only
        // the normalized texts agree.
        prefix.push_back(second[i]);
    }
    return prefix;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                                           const std::vector<WordTiming>& second) {
    const auto common = findLongestCommonPrefix(first, second).size();
    // The prefix is never longer than the second list, so the start iterator stays in range; when
    // the whole list matches, the result is empty.
    return std::vector<WordTiming>(second.begin() + static_cast<std::ptrdiff_t>(common), second.end());
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    if (confirmedWords) {
        // Confirmed words are joined without a separator, so any spacing must be in the words
        // themselves. A list that is given but empty yields an empty text, not the results' texts.
        for (const auto& word : *confirmedWords) text += word.word;
    } else {
        // One space between the results' texts: a result with no text (a chunk of silence) adds none, and the
        // texts' own leading and trailing blanks do not pile up between them.
        for (const auto& result : results) {
            if (!result) continue;
            const std::string own = result->text();
            const auto first = own.find_first_not_of(" \t\n\r");
            if (first == std::string::npos) continue;
            const auto last = own.find_last_not_of(" \t\n\r");
            // Tests the text gathered so far, not the position in the list, so blank results at
            // the front leave no leading space: "  ", " Hi " and "there" give "Hi there".
            if (!text.empty()) text += " ";
            text += own.substr(first, last - first + 1);
        }
    }

    std::vector<TranscriptionSegment> segments;
    std::vector<Timings> sheets;
    std::optional<std::string> language;
    std::int64_t position = 0;
    for (const auto& result : results) {
        if (!result) continue;
        // A copy, so renumbering the segments and moving them out below leaves the source result
        // untouched.
        auto own = result->segments();
        for (std::size_t i = 0; i < own.size(); ++i) {
            own[i].id = position + static_cast<std::int64_t>(i);
            segments.push_back(std::move(own[i]));
        }
        if (!language) language = result->language();
        sheets.push_back(result->timings());
        ++position;
    }

    // When no result is present, this still returns an object: no segments, the default language
    // and timings of zero.
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                                 language.value_or(std::string(Constants::defaultLanguageCode)),
                                                 mergedTimings(sheets), std::nullopt);
}

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
    // The qualification matters: an unqualified call here would find this function itself and
    // recurse. The wrappers below follow the same pattern, so behaviour is changed in the static
    // functions alone.
    return TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
}

std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
    return TranscriptionUtilities::formatSegments(segments, withTimestamps);
}

std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    return TranscriptionUtilities::findLongestCommonPrefix(first, second);
}

std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    return TranscriptionUtilities::findLongestDifferentSuffix(first, second);
}

std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}

}  // namespace sonara
