/*
 * Cuts a decoded window into segments at its timestamp tokens and finds where the next window
 * starts, then, as a separate step, gives the words of such segments their times. For the words,
 * the segments' tokens are joined into one list and matched row by row to alignment weights, and
 * dynamic time warping turns the weights into a monotonic path of tokens over frames. Word times
 * stay relative to the window until updateSegmentsWithWordTimings adds the seek offset and deals
 * the words back to the segments in token order. Overlong words are shortened before punctuation
 * is merged, because the shortening looks for marks that stand alone.
 */
#include "engine/Core/Text/SegmentSeeker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/tokenizer/Unicode.h"
#include "support/Rounding.h"

namespace sonara {
namespace {

namespace unicode = platform::tokenizer::unicode;
using platform::ml::MultiArray;

// One timestamp step and one alignment frame.
constexpr float secondsPerStep = 0.02f;
// Frame index of the last word's end when the warping path is empty.
constexpr std::int64_t emptyPathEndFrame = 1500;
// Caps the median word length; as the maximum is twice the median, no word limit exceeds 1.4 s.
constexpr float maxMedianDuration = 0.7f;
// How far, in seconds, a word may reach over a segment's edge before adjustEdges trims the word
// instead of moving the edge.
constexpr float segmentEdgeTolerance = 0.5f;
// Turns seek into seconds for word times. Segment times use the sampleRate argument of
// findSeekPointAndSegments, so the two offsets agree when that is 16000.
constexpr float wordSampleRate = 16000.0f;

std::string segmentText(const WhisperTokenizer& tokenizer, std::span<const std::int64_t> tokens,
                        bool skipSpecialTokens) {
    // The option affects the text alone; the segment's token list keeps its special tokens either
    // way.
    if (!skipSpecialTokens) return tokenizer.decode(tokens);
    return tokenizer.decode(textTokens(tokens, tokenizer.specialTokens().specialTokenBegin));
}

// A comparison with NaN is false, so a missing probability never makes a window silent.
bool isSilent(const DecodingResult& result, const DecodingOptions& options) {
    if (!options.noSpeechThreshold) return false;
    // A confident transcript outweighs the no-speech score. With thresholds 0.6 and -1.0, a score
    // of 0.8 counts as silence at an average of -1.2 but not at -0.3.
    if (options.logProbThreshold && result.avgLogProb > *options.logProbThreshold) return false;
    return result.noSpeechProb > *options.noSpeechThreshold;
}

// Seconds of a timestamp token, the product formed in single precision.
float timestampSeconds(std::int64_t token, std::int64_t timeToken) {
    return static_cast<float>(token - timeToken) * secondsPerStep;
}

// Samples of a timestamp token, each product kept in single precision: 0.02 is not exact in 32 bits,
// so some steps come out one sample short of 320 at 16 kHz, as the decoders this engine follows do.
std::int64_t timestampSamples(std::int64_t token, std::int64_t timeToken, std::int64_t sampleRate) {
    const float seconds = timestampSeconds(token, timeToken);
    const float samples = seconds * static_cast<float>(sampleRate);
    return static_cast<std::int64_t>(samples);
}

// Token positions [begin, end) of one segment and its times in seconds.
struct SegmentSlice {
    std::size_t begin;
    std::size_t end;
    float startTime;
    float endTime;
};

TranscriptionSegment makeSegment(const DecodingResult& result, const DecodingOptions& options,
                                 const WhisperTokenizer& tokenizer, std::int64_t id, std::int64_t seek,
                                 const SegmentSlice& slice) {
    const std::span<const std::int64_t> tokens(result.tokens.data() + slice.begin, slice.end - slice.begin);
    // The lists should be equally long; a short log-probability list gives short slices, not a read past it.
    const std::size_t logBegin = std::min(slice.begin, result.tokenLogProbs.size());
    // With 5 entries, slice 4 ..< 8 gives 4 ..< 5 and slice 6 ..< 8 gives 5 ..< 5, which is empty.
    const std::size_t logEnd = std::min(slice.end, result.tokenLogProbs.size());
    return TranscriptionSegment{
        .id = id,
        .seek = seek,
        .start = slice.startTime,
        .end = slice.endTime,
        .text = segmentText(tokenizer, tokens, options.skipSpecialTokens),
        .tokens = {tokens.begin(), tokens.end()},
        .tokenLogProbs = {result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(logBegin),
                          result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(logEnd)},
        .temperature = result.temperature,
        .avgLogprob = result.avgLogProb,
        .compressionRatio = result.compressionRatio,
        .noSpeechProb = result.noSpeechProb,
        .words = std::nullopt,
    };
}

// The whole word has to be the mark: "." matches and "end." does not, so this works only on words
// whose punctuation has not been merged yet.
bool isSentenceEnd(std::string_view word) {
    constexpr std::array<std::string_view, 6> marks = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};
    return std::find(marks.begin(), marks.end(), word) != marks.end();
}

// Whether a mark set holds `text`. An empty text is held by every set, so a word of white space alone
// joins its neighbour.
bool holds(std::string_view set, std::string_view text) { return set.find(text) != std::string_view::npos; }

std::string_view trimmed(std::string_view text) { return unicode::trimSpaceSeparators(text); }

bool beginsWithWhitespace(std::string_view text) {
    // Four bytes hold the longest UTF-8 scalar, so the first one is complete even when the cut
    // splits a later one.
    const std::u32string scalars = unicode::scalars(text.substr(0, std::min<std::size_t>(text.size(), 4)));
    return !scalars.empty() && unicode::isWhiteSpace(scalars[0]);
}

// `base` followed by `next`, in text and tokens; the times and probability of `timedBy`.
WordTiming joined(const WordTiming& base, const WordTiming& next, const WordTiming& timedBy) {
    // Copying timedBy first brings its start, end and probability along; text and tokens are then
    // replaced. The result is a separate value, so callers may assign it over one of the
    // arguments.
    WordTiming merged = timedBy;
    merged.word = base.word + next.word;
    merged.tokens = base.tokens;
    merged.tokens.insert(merged.tokens.end(), next.tokens.begin(), next.tokens.end());
    return merged;
}

std::vector<WordTiming> mergePrepended(const std::vector<WordTiming>& alignment, std::string_view prepended) {
    std::vector<WordTiming> merged;
    std::optional<WordTiming> heldBack;
    // Reads front(), so the alignment must not be empty. An opening mark in first place is held
    // back to be joined with the word after it.
    if (holds(prepended, trimmed(alignment.front().word))) {
        heldBack = alignment.front();
    } else {
        merged.push_back(alignment.front());
    }
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        const WordTiming& previous = alignment[i - 1];
        const WordTiming& current = alignment[i];
        // A mark opens a word only if white space precedes it; a quote directly after a word
        // belongs to that word. The test reads the original list, not merged, so it still sees a
        // mark that has already been joined to another.
        const bool openingMark = !previous.word.empty() && beginsWithWhitespace(previous.word) &&
                                 holds(prepended, trimmed(previous.word));
        if (!openingMark) {
            merged.push_back(current);
        } else if (merged.empty()) {
            // merged can be empty only at i = 1 with the first word held back, so heldBack has a
            // value here. " (" and "hello" become " (hello" with the times of "hello".
            merged.push_back(joined(*heldBack, current, current));
        } else {
            merged.back() = joined(merged.back(), current, current);
        }
    }
    return merged;
}

std::vector<WordTiming> mergeAppended(const std::vector<WordTiming>& words, std::string_view appended) {
    std::vector<WordTiming> merged;
    for (const WordTiming& current : words) {
        // Compares with the last merged word, so marks pile up: "what", "?", "!" become "what?!".
        // The word keeps its own end, and the time spent on the marks is dropped.
        if (!merged.empty() && !merged.back().word.ends_with(' ') && holds(appended, trimmed(current.word))) {
            merged.back() = joined(merged.back(), current, merged.back());
        } else {
            merged.push_back(current);
        }
    }
    return merged;
}

// The start and end lists of the tokens: a token starts where the path moves onto its row and ends
// where it moves off.
struct TokenTimes {
    std::vector<float> starts;
    std::vector<float> ends;
};

TokenTimes tokenTimes(const AlignmentPath& path) {
    // The first token starts at 0 whatever the path says, and the last end is added after the
    // loop, so both lists have the same length. Text indices 0, 0, 1, 1, 1 over frames 0 to 4 give
    // starts 0 and 0.04 and ends 0.04 and 0.08.
    TokenTimes times{{0.0f}, {}};
    for (std::size_t k = 1; k < path.textIndices.size(); ++k) {
        if (path.textIndices[k] == path.textIndices[k - 1]) continue;
        const float jump = static_cast<float>(path.timeIndices[k]) * secondsPerStep;
        times.starts.push_back(jump);
        times.ends.push_back(jump);
    }
    const std::int64_t lastFrame = path.timeIndices.empty() ? emptyPathEndFrame : path.timeIndices.back();
    times.ends.push_back(static_cast<float>(lastFrame) * secondsPerStep);
    return times;
}

// The alignment rows of the window's tokens, copied raw into a [tokens, frames] array.
MultiArray tokenRows(const MultiArray& weights, std::int64_t firstRow, std::int64_t tokenCount) {
    const std::int64_t frames = weights.shape().back();
    // Dimensions before the last are flattened into rows. The division needs at least one frame,
    // which addWordTimestamps checks before calling.
    const std::int64_t rows = weights.count() / frames;
    if (firstRow < 0 || tokenCount > rows - firstRow) {
        throw WhisperError::segmentingFailed("Alignment weights hold " + std::to_string(rows) +
                                             " rows; the window's tokens need rows " + std::to_string(firstRow) +
                                             " to " + std::to_string(firstRow + tokenCount - 1));
    }
    MultiArray copy({tokenCount, frames}, weights.dataType());
    const std::size_t rowBytes = static_cast<std::size_t>(frames) * platform::ml::elementSize(weights.dataType());
    const auto* source = static_cast<const std::byte*>(weights.rawData()) +
                         static_cast<std::size_t>(firstRow) * rowBytes;
    // Copies whole rows in the source's own element type, which relies on the rows lying one after
    // another in memory.
    std::memcpy(copy.mutableRawData(), source, static_cast<std::size_t>(tokenCount) * rowBytes);
    return copy;
}

// Limits in seconds from calculateWordDurationConstraints, where max is twice the median.
struct WordEdgeRules {
    float median;
    float max;
};

// Moves a suspiciously long first word after a long silence, then the segment's edges onto its words.
void adjustEdges(TranscriptionSegment& segment, std::vector<WordTiming>& words, float lastSpeech,
                 const WordEdgeRules& rules) {
    WordTiming& first = words.front();
    // Measured from the end of the last speech to the end of the first word, so the word's own
    // length is included. The words list must not be empty.
    const float gap = first.end - lastSpeech;
    bool suspicious = gap > 4 * rules.median && first.duration() > rules.max;
    if (words.size() >= 2) {
        // A second word lets the pair be judged together. With median 0.3 and max 0.6, a gap above
        // 1.2 s is suspicious if the first word exceeds 0.6 s or both together span more than 1.2
        // s.
        suspicious = gap > 4 * rules.median &&
                     (first.duration() > rules.max || words[1].end - first.start > 2 * rules.max);
    }
    if (suspicious) {
        if (words.size() >= 2 && words[1].duration() > rules.max) {
            // Gives the second word at most max: ending at 10.0 with max 0.6, it starts at 9.4.
            // Half the end time wins only very early, as with an end of 0.8, where the boundary is
            // 0.4 and not 0.2.
            const float boundary = std::max(words[1].end * 0.5f, words[1].end - rules.max);
            first.end = boundary;
            words[1].start = boundary;
        }
        // Uses the end as possibly moved just above, and never reaches back into speech already
        // assigned.
        first.start = std::max(lastSpeech, first.end - rules.max);
    }

    // The segment follows its first word unless the word starts over 0.5 s too early and still
    // reaches into the segment. For a segment at 10.0 and median 0.3, a word at 9.8 moves the
    // segment to 9.8, while a word from 9.0 to 10.4 is cut to start at 10.0.
    if (first.end <= segment.start || first.start >= segment.start - segmentEdgeTolerance) {
        segment.start = first.start;
    } else {
        first.start = std::max(0.0f, std::min(segment.start, first.end - rules.median));
    }

    WordTiming& last = words.back();
    // The mirror case at the end. With the segment ending at 12.0 and median 0.3, a word from 11.8
    // to 13.0 is cut to 12.1 and the segment keeps its end; otherwise the segment takes the word's
    // end, even an earlier one.
    if (last.start < segment.end && last.end > segment.end + segmentEdgeTolerance) {
        last.end = std::max(segment.end, last.start + rules.median);
    } else {
        segment.end = last.end;
    }
}

}  // namespace

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                             const DecodingOptions& options,
                                                             std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                             std::int64_t segmentSize, std::int64_t sampleRate,
                                                             std::int64_t timeToken, std::int64_t /*specialToken*/,
                                                             const WhisperTokenizer& tokenizer) const {
    // The missing segment list sets a silent window apart from a decoded one; the seek still moves
    // on by the whole window.
    if (isSilent(decodingResult, options)) return {currentSeek + segmentSize, std::nullopt};

    const auto& tokens = decodingResult.tokens;
    const std::size_t count = tokens.size();
    auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };

    const bool lastThree = count >= 3;
    // The window's last three tokens are text, one timestamp and one closing non-timestamp token,
    // so the final segment has an end but no partner opening another.
    const bool singleTimestampEnding = lastThree && !isTimestamp(count - 3) && isTimestamp(count - 2) &&
                                       !isTimestamp(count - 1);
    const bool noTimestampEnding = lastThree && !isTimestamp(count - 3) && !isTimestamp(count - 2) &&
                                   !isTimestamp(count - 1);

    std::vector<std::size_t> sliceEnds;
    for (std::size_t i = 1; i < count; ++i) {
        // A slice ends between two adjacent timestamps: the first closes its segment and the
        // second opens the next. Stamps at positions 0, 2, 3 and 5 give one slice end, 3.
        if (isTimestamp(i - 1) && isTimestamp(i)) sliceEnds.push_back(i);
    }

    const float windowOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    std::vector<TranscriptionSegment> segments;

    if (sliceEnds.empty()) {
        float duration = static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
        // Strictly greater, so a timestamp of 0 s does not count and the duration stays that of
        // the window. A last token of timeToken + 150 gives 3.0 s.
        const auto last = std::find_if(tokens.rbegin(), tokens.rend(), [&](std::int64_t t) { return t > timeToken; });
        if (last != tokens.rend()) duration = timestampSeconds(*last, timeToken);
        segments.push_back(makeSegment(decodingResult, options, tokenizer, allSegmentsCount, currentSeek,
                                       {0, count, windowOffset, windowOffset + duration}));
        return {currentSeek + segmentSize, std::move(segments)};
    }

    if (singleTimestampEnding) {
        std::size_t lastTimestamp = count - 1;
        while (!isTimestamp(lastTimestamp)) --lastTimestamp;
        // Adds the closing timestamp but not the token after it. With stamps at 0, 2, 3 and 5 of
        // seven tokens, the slices become 0 ..< 3 and 3 ..< 6.
        sliceEnds.push_back(lastTimestamp + 1);
    } else if (noTimestampEnding) {
        // Text after the last pair becomes a segment of its own and runs to the end of the list.
        sliceEnds.push_back(count);
    }

    std::size_t previous = 0;
    for (const std::size_t end : sliceEnds) {
        // The -1 values do not survive the loop: a slice either ends just after a timestamp or
        // begins with the second one of a pair.
        std::int64_t first = -1, lastStamp = -1;
        for (std::size_t i = previous; i < end; ++i) {
            if (!isTimestamp(i)) continue;
            if (first < 0) first = tokens[i];
            lastStamp = tokens[i];
        }
        const auto id = allSegmentsCount + static_cast<std::int64_t>(segments.size());
        segments.push_back(makeSegment(decodingResult, options, tokenizer, id, currentSeek,
                                       {previous, end, windowOffset + timestampSeconds(first, timeToken),
                                        windowOffset + timestampSeconds(lastStamp, timeToken)}));
        previous = end;
    }

    // Without a closing timestamp there is no time to resume from, so the whole window counts as
    // consumed.
    if (noTimestampEnding) return {currentSeek + segmentSize, std::move(segments)};
    // A single ending resumes at the closing timestamp, the last token inside the final slice.
    // After a pair, the slice end itself is the index of the opening timestamp; tokens from there
    // on got no segment and their audio falls into the next window.
    const std::int64_t reference = singleTimestampEnding ? tokens[sliceEnds.back() - 1] : tokens[sliceEnds.back()];
    // A reference of timeToken + 100 is 2.0 s, or 32000 samples at 16 kHz.
    const std::int64_t advance = timestampSamples(reference, timeToken, sampleRate);
    // A repeated opening pair at 0 would decode the same window forever: go on at its end instead.
    if (advance <= 0) return {currentSeek + segmentSize, std::move(segments)};
    return {currentSeek + advance, std::move(segments)};
}

AlignmentPath SegmentSeeker::dynamicTimeWarping(const MultiArray& matrix) const {
    if (matrix.rank() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    const auto n = static_cast<std::size_t>(matrix.shape()[0]);
    const auto m = static_cast<std::size_t>(matrix.shape()[1]);
    if (n == 0 || m == 0) return {};

    constexpr double infinity = std::numeric_limits<double>::infinity();
    // One extra row and column form the border. Its cost is infinite except at the corner, so a
    // path over finite weights has to begin with the first token and the first frame.
    std::vector<double> cost((n + 1) * (m + 1), infinity);
    std::vector<std::vector<std::int64_t>> trace(n + 1, std::vector<std::int64_t>(m + 1, -1));
    cost[0] = 0;
    for (std::size_t j = 1; j <= m; ++j) trace[0][j] = 2;
    for (std::size_t i = 1; i <= n; ++i) trace[i][0] = 1;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            // Table cell (i, j) belongs to matrix element (i - 1, j - 1). The row-by-row order
            // means that all three neighbours are final when they are read.
            const double x = matrix.widened(static_cast<std::int64_t>((i - 1) * m + (j - 1)));
            const CostAndTrace step = minCostAndTrace(cost[(i - 1) * (m + 1) + (j - 1)], cost[(i - 1) * (m + 1) + j],
                                                      cost[i * (m + 1) + (j - 1)], x);
            cost[i * (m + 1) + j] = step.cost;
            trace[i][j] = step.trace;
        }
    }
    return backtrace(trace);
}

CostAndTrace SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                            double matrixValue) const {
    // Weights are subtracted, so the cheapest path is the one that collects the most alignment
    // weight.
    const double c0 = costDiagonal - matrixValue;
    const double c1 = costUp - matrixValue;
    const double c2 = costLeft - matrixValue;
    // Step 0 advances token and frame, 1 the token alone, 2 the frame alone. The first two must be
    // strictly cheapest; a tie or a NaN falls through to 2.
    if (c0 < c1 && c0 < c2) return {c0, 0};
    if (c1 < c0 && c1 < c2) return {c1, 1};
    return {c2, 2};
}

AlignmentPath SegmentSeeker::backtrace(const std::vector<std::vector<std::int64_t>>& traceMatrix) const {
    AlignmentPath path;
    if (traceMatrix.empty()) return path;
    // Starts at the last token and last frame, so the path covers the window to its end.
    std::size_t i = traceMatrix.size() - 1;
    std::size_t j = traceMatrix[i].size() - 1;
    while (i > 0 || j > 0) {
        // Subtracting 1 removes the border, turning table positions into token and frame indices.
        path.textIndices.push_back(static_cast<std::int64_t>(i) - 1);
        path.timeIndices.push_back(static_cast<std::int64_t>(j) - 1);
        // Row 0 only moves left (2) and column 0 only up (1), whatever a hand-made matrix says.
        const std::int64_t step = i == 0 ? 2 : j == 0 ? 1 : traceMatrix[i][j];
        if (step == 0) {
            --i, --j;
        } else if (step == 1) {
            --i;
        } else {
            --j;
        }
    }
    // The walk ran from the end to the start, while tokenTimes needs rising indices.
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended, std::string_view appended) const {
    // mergePrepended reads the first word, so an empty list has to stop here.
    if (alignment.empty()) return {};
    // Opening marks go first, so that they join the word after them before the second pass could
    // attach them to the word before.
    std::vector<WordTiming> merged = mergeAppended(mergePrepended(alignment, prepended), appended);
    // Removes empty words and marks that found no neighbour, together with their tokens. The words
    // are compared untrimmed here.
    std::erase_if(merged, [&](const WordTiming& word) {
        return word.word.empty() || holds(appended, word.word) || holds(prepended, word.word);
    });
    return merged;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(std::span<const std::int64_t> wordTokenIds,
                                                     const MultiArray& alignmentWeights,
                                                     std::span<const float> tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer,
                                                     const std::optional<TranscriptionTimings>& /*timings*/) const {
    const AlignmentPath path = dynamicTimeWarping(alignmentWeights);
    const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.wordTokens.size() < 2) return {};

    const TokenTimes times = tokenTimes(path);
    std::size_t tokenCount = 0;
    for (const auto& group : split.wordTokens) tokenCount += group.size();
    // A path that misses token rows (no frames, or weights that are not finite) times nothing.
    if (times.starts.size() < tokenCount || times.ends.size() < tokenCount) return {};
    // The sums below index the list by token position, so a shorter list has to fail before the
    // loop.
    if (tokenLogProbs.size() < tokenCount) {
        throw WhisperError::segmentingFailed("Token log-probabilities cover " + std::to_string(tokenLogProbs.size()) +
                                             " of " + std::to_string(tokenCount) + " tokens");
    }

    std::vector<WordTiming> words;
    words.reserve(split.wordTokens.size());
    // Position of the current word's first token in the flat token list; it indexes times and
    // log-probabilities alike and has to advance by each group's size.
    std::size_t m = 0;
    for (std::size_t w = 0; w < split.wordTokens.size(); ++w) {
        const auto& ids = split.wordTokens[w];
        // An empty group has no last token: the end index would point before the word and the mean
        // would divide by zero.
        if (ids.empty()) continue;
        // The exponential of the mean log-probability is the geometric mean of the token
        // probabilities: 0.9 and 0.4 give 0.6.
        float sum = 0;
        for (std::size_t k = m; k < m + ids.size(); ++k) sum += tokenLogProbs[k];
        words.push_back(WordTiming{
            .word = split.words[w],
            .tokens = ids,
            .start = times.starts[m],
            .end = times.ends[m + ids.size() - 1],
            .probability = std::exp(sum / static_cast<float>(ids.size())),
        });
        m += ids.size();
    }
    return words;
}

// Either throws or returns a list with one segment per input segment, in the same order. Without
// tokens or frames the alignment stays empty, and the segments come back with empty word lists.
std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t /*segmentSize*/,
    std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
    const DecodingOptions& /*options*/, const TranscriptionTimings& /*timings*/,
    std::int64_t transcriptStartRow) const {
    std::vector<std::int64_t> tokens;
    std::vector<float> logProbs;
    for (const auto& segment : segments) {
        for (std::size_t j = 0; j < segment.tokens.size(); ++j) {
            tokens.push_back(segment.tokens[j]);
            // A missing value is skipped, not padded, which leaves logProbs shorter than tokens;
            // findAlignment throws when the list no longer covers the tokens it needs.
            if (j >= segment.tokenLogProbs.size()) continue;
            const auto found = segment.tokenLogProbs[j].find(segment.tokens[j]);
            if (found != segment.tokenLogProbs[j].end()) logProbs.push_back(found->second);
        }
    }
    if (alignmentWeights.shape().empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");

    std::vector<WordTiming> alignment;
    const auto tokenCount = static_cast<std::int64_t>(tokens.size());
    if (tokenCount > 0 && alignmentWeights.shape().back() > 0) {
        // Row transcriptStartRow must belong to the first token of the first segment, since rows
        // and tokens are paired by position from there on.
        const MultiArray rows = tokenRows(alignmentWeights, transcriptStartRow, tokenCount);
        Logging::debug("Alignment weights shape: " + platform::ml::describe(rows.shape()));
        alignment = findAlignment(tokens, rows, logProbs, tokenizer, std::nullopt);
    }
    // The limits come from the unmerged words, where a punctuation mark still counts as a word
    // with a duration of its own.
    const WordDurationConstraints constraints = calculateWordDurationConstraints(alignment);
    alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
    if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, constraints.median,
                                         constraints.max, tokenizer);
}

WordDurationConstraints SegmentSeeker::calculateWordDurationConstraints(
    const std::vector<WordTiming>& alignment) const {
    std::vector<float> durations;
    for (const auto& word : alignment) {
        // Tokens that share a frame give words of zero length; counting them would pull the median
        // down.
        if (word.duration() > 0) durations.push_back(word.duration());
    }
    std::sort(durations.begin(), durations.end());
    // Takes the upper middle for an even count: 0.1, 0.2, 0.3 and 0.4 give 0.3. With no durations
    // both limits are 0.
    float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    median = std::min(median, maxMedianDuration);
    return {median, median * 2};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                             float maxDuration) const {
    // Starts at the second word because the rule looks one word back; a long first word is left to
    // adjustEdges.
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        WordTiming& word = alignment[i];
        if (!(word.duration() > maxDuration)) continue;
        // A long mark loses its tail, and a long word after a mark loses its head, so the pause
        // falls between them. With a maximum of 0.6, 5.0 to 7.0 becomes 5.0 to 5.6 for the mark,
        // or 6.4 to 7.0 for the word.
        if (isSentenceEnd(word.word)) {
            word.end = word.start + maxDuration;
        } else if (isSentenceEnd(alignment[i - 1].word)) {
            word.start = word.end - maxDuration;
        }
    }
    return alignment;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment,
    std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
    const WhisperTokenizer& tokenizer) const {
    const std::int64_t specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
    const float offset = static_cast<float>(seek) / wordSampleRate;
    const float median = constrainedMedianDuration;
    std::vector<TranscriptionSegment> updated;
    updated.reserve(segments.size());
    // Runs on across the segments and is not reset, so the words must be in the same token order
    // as the segments.
    std::size_t cursor = 0;
    float lastSpeech = lastSpeechTimestamp;

    for (const auto& original : segments) {
        TranscriptionSegment segment = original;
        const std::size_t textCount = textTokens(segment.tokens, specialTokenBegin).size();
        std::vector<WordTiming> words;
        std::size_t assigned = 0;
        // Takes words until the segment's text tokens are covered. A word is not split: with 3
        // text tokens and words of 2 tokens each, the segment takes two words.
        while (cursor < mergedAlignment.size() && assigned < textCount) {
            const WordTiming& timing = mergedAlignment[cursor++];
            std::vector<std::int64_t> kept = textTokens(timing.tokens, specialTokenBegin);
            if (kept.empty()) continue;
            // Decodes again only if special tokens were removed, as the word's text may then still
            // contain them.
            const std::string text = kept.size() == timing.tokens.size() ? timing.word : tokenizer.decode(kept);
            float start = ferrox::rounded(offset + timing.start, 2);
            const float end = ferrox::rounded(offset + timing.end, 2);
            // Stretches a very short word back into the silence before it, by half a median at
            // most and not past the previous end. With median 0.4, a word from 3.00 to 3.05 after
            // an end of 2.70 starts at 2.80; after 2.90 it starts at 2.90.
            if (end - start < 0.25f * median) {
                std::optional<float> previousEnd;
                if (!words.empty()) {
                    previousEnd = words.back().end;
                } else if (!updated.empty()) {
                    // The first word of a segment looks at the previous segment's end, which
                    // adjustEdges may already have moved.
                    previousEnd = updated.back().end;
                }
                if (previousEnd && *previousEnd < start) {
                    start = ferrox::rounded(start - std::min(start - *previousEnd, 0.5f * median), 2);
                }
            }
            assigned += kept.size();
            words.push_back(WordTiming{.word = text,
                                       .tokens = std::move(kept),
                                       .start = start,
                                       .end = end,
                                       .probability = ferrox::rounded(timing.probability, 2)});
        }
        // A segment without words keeps its own times and leaves lastSpeech alone, so the next gap
        // is measured from the last segment that had words.
        if (!words.empty()) {
            adjustEdges(segment, words, lastSpeech, {median, maxDuration});
            // Has to follow adjustEdges, which may change the segment's end.
            lastSpeech = segment.end;
        }
        segment.words = std::move(words);
        updated.push_back(std::move(segment));
    }
    return updated;
}

}  // namespace sonara
