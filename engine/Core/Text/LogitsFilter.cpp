/*
 * Masks logits in place, either through index lists prepared when a filter is built or through id
 * ranges worked out from the tokens so far. The fixed-list filters differ mainly in the token
 * count at which they apply their TokenIndexes. The timestamp filter derives its ranges at each
 * call and finishes with a softmax over what is left. Order therefore matters: an id masked by an
 * earlier filter or rule adds no probability to that last comparison.
 */
#include "engine/Core/Text/LogitsFilter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "engine/Utilities/Logging.h"
#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "support/MLMultiArray.h"

namespace sonara {

using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

std::int64_t vocabularySize(const MultiArray& logits) { return logits.shape().back(); }

// Writes -infinity at ids begin ..< end, the range cut to the logits.
void forbidRange(MultiArray& logits, std::int64_t begin, std::int64_t end) {
    // Clamping begin first and then end against it turns an inverted or outside range into an
    // empty one. With 10 logits, 12 ..< 13 becomes 10 ..< 10 and nothing is written.
    const auto size = vocabularySize(logits);
    begin = std::clamp<std::int64_t>(begin, 0, size);
    end = std::clamp<std::int64_t>(end, begin, size);
    ferrox::MLMultiArray::fillLastDimension(logits, begin, end, Half::negativeInfinity());
}

// A token of -1 becomes the range -1 ..< 0, which is cut to 0 ..< 0, so a negative id masks
// nothing.
void forbidToken(MultiArray& logits, std::int64_t token) { forbidRange(logits, token, token + 1); }

}  // namespace

TokenIndexes::TokenIndexes(std::span<const std::int64_t> tokens) {
    lists_.reserve(tokens.size());
    for (auto token : tokens) {
        lists_.push_back({0, 0, token});
        // The first token has to set both bounds: taking the minimum against the default 0 would
        // leave lowest_ at 0 for a list of larger ids.
        if (lists_.size() == 1) {
            lowest_ = highest_ = token;
        } else {
            lowest_ = std::min(lowest_, token);
            highest_ = std::max(highest_, token);
        }
    }
}

void TokenIndexes::forbid(MultiArray& logits) const {
    if (lists_.empty()) return;
    const auto size = vocabularySize(logits);
    // The two bounds decide for the whole list, so the usual call fills straight from lists_
    // without copying or testing single ids.
    if (lowest_ >= 0 && highest_ < size) {
        ferrox::MLMultiArray::fill(logits, lists_, Half::negativeInfinity());
        return;
    }
    std::vector<std::vector<std::int64_t>> inside;
    for (const auto& list : lists_) {
        if (list[2] >= 0 && list[2] < size) inside.push_back(list);
    }
    ferrox::MLMultiArray::fill(logits, inside, Half::negativeInfinity());
}

// The index list is built from the member, since the parameter has already been moved from. This
// relies on suppressTokens_ being declared before indexes_ in the class.
SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)), indexes_(suppressTokens_) {}

MultiArray& SuppressTokensFilter::filterLogits(MultiArray& logits, std::span<const std::int64_t>) const {
    indexes_.forbid(logits);
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {
    const std::int64_t blank[] = {specialTokens_.whitespaceToken, specialTokens_.endToken};
    indexes_ = TokenIndexes(blank);
}

MultiArray& SuppressBlankFilter::filterLogits(MultiArray& logits, std::span<const std::int64_t> tokens) const {
    // Equality, not >=: the ban holds for the first sampled position and is gone once one token
    // has been added.
    if (static_cast<std::int64_t>(tokens.size()) == sampleBegin_) indexes_.forbid(logits);
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           std::optional<std::int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex),
      isModelMultilingual_(isModelMultilingual) {}

std::optional<std::int64_t> TimestampRulesFilter::sampleBegin(std::span<const std::int64_t> tokens) const {
    if (!isModelMultilingual_) return sampleBegin_;
    // Limits the search to three entries and keeps a shorter list from being read past its end.
    const auto head = std::min<std::size_t>(tokens.size(), 3);
    for (std::size_t p = 0; p < head; ++p) {
        if (tokens[p] == specialTokens_.transcribeToken || tokens[p] == specialTokens_.translateToken) {
            // The rules start after the task token, but not before the configured length. A task
            // token at position 2 gives 3; with sampleBegin_ at 4 the result is 4.
            return std::max<std::int64_t>(static_cast<std::int64_t>(p) + 1, sampleBegin_);
        }
    }
    return std::nullopt;
}

MultiArray& TimestampRulesFilter::filterLogits(MultiArray& logits, std::span<const std::int64_t> tokens) const {
    const auto begin = sampleBegin(tokens);
    const auto count = static_cast<std::int64_t>(tokens.size());
    if (!begin || count < *begin) return logits;

    const auto t0 = specialTokens_.timeTokenBegin;
    forbidToken(logits, specialTokens_.noTimestampsToken);

    if (count > *begin) {
        const auto sampled = tokens.subspan(static_cast<std::size_t>(*begin));
        const bool lastWasTimestamp = sampled.back() >= t0;
        // A lone sampled token counts as following a timestamp, so an opening timestamp must be
        // followed by text and not by a second timestamp.
        const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= t0;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) {
                // Two timestamps in a row complete a pair, so no third may follow.
                forbidRange(logits, t0, logits.count());
            } else {
                // Text followed by one timestamp: ids below endToken are masked, which leaves the
                // end token and the timestamps as possible continuations.
                forbidRange(logits, 0, specialTokens_.endToken);
            }
        }
        const auto lastTimestamp = std::find_if(sampled.rbegin(), sampled.rend(),
                                                [t0](std::int64_t token) { return token >= t0; });
        if (lastTimestamp != sampled.rend()) {
            const bool closesNothing = lastWasTimestamp && !penultimateWasTimestamp;
            // After text and a timestamp, that same timestamp may repeat to open the next segment;
            // otherwise it is banned too. With t0 = 100, sampled 100, 5, 107 masks 100 to 106,
            // while 100, 5, 107, 6 masks 100 to 107.
            forbidRange(logits, t0, closesNothing ? *lastTimestamp : *lastTimestamp + 1);
        }
    }

    // Must come last, as it weighs what the rules above left over. After a completed pair the
    // timestamp sum is 0, its log is -infinity, and text stays allowed.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, t0)) forbidRange(logits, 0, t0);
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MultiArray& logits,
                                                                              std::int64_t timeTokenBegin) {
    try {
        const std::int64_t k = ferrox::MLMultiArray::linearOffset(logits,
                                                                  std::vector<std::int64_t>{0, 0, timeTokenBegin});
        const auto n = static_cast<std::size_t>(logits.count());
        // Both sides of the split need at least one token, or there is nothing to compare.
        if (k <= 0 || static_cast<std::size_t>(k) >= n) return false;
        // Probabilities instead of log-probabilities: the log of the timestamp sum and of the best
        // other probability are the log-sum-exp and the maximum of the log-softmax.
        thread_local std::vector<float> probabilities;
        // The buffer is kept per thread, so calls with the same vocabulary size reuse its memory
        // and the function shares no state between threads.
        probabilities.resize(n);
        platform::ml::halfToFloat(logits.data<Half>(), probabilities);
        platform::ml::kernels::softmax(probabilities.data(), n);
        const auto split = probabilities.begin() + k;
        double timestampSum = 0;
        for (auto it = split; it != probabilities.end(); ++it) timestampSum += *it;
        float bestOther = -std::numeric_limits<float>::infinity();
        bool unordered = false;
        for (auto it = probabilities.begin(); it != split; ++it) {
            // std::max drops a NaN in its second argument, so it has to be noticed separately. A
            // NaN among the timestamps makes the sum NaN and the final comparison false.
            if (std::isnan(*it)) unordered = true;
            bestOther = std::max(bestOther, *it);
        }
        if (unordered) return false;
        // Rounding can turn a narrow lead into a tie, which returns false: -1.0 and -1.0001 are
        // both -1.0 in float16.
        const float timestampLogProb = Half(std::log(static_cast<float>(timestampSum))).toFloat();
        const float maxTextTokenLogProb = Half(std::log(bestOther)).toFloat();
        return timestampLogProb > maxTextTokenLogProb;
    } catch (const std::exception& error) {
        // A failure only switches this one rule off for the step; decoding goes on with the masks
        // already written.
        Logging::error("TimestampRulesFilter error: " + std::string(error.what()));
        return false;
    }
}

LanguageLogitsFilter::LanguageLogitsFilter(std::unordered_set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                                           std::int64_t sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin) {
    std::vector<std::int64_t> others;
    // Lists ids below logitsDim only, so logitsDim has to reach the length of the logits for the
    // mask to cover them.
    for (std::int64_t token = 0; token < logitsDim_; ++token) {
        if (!allLanguageTokens_.contains(token)) others.push_back(token);
    }
    indexes_ = TokenIndexes(others);
}

MultiArray& LanguageLogitsFilter::filterLogits(MultiArray& logits, std::span<const std::int64_t> tokens) const {
    if (static_cast<std::int64_t>(tokens.size()) >= sampleBegin_) indexes_.forbid(logits);
    return logits;
}

}  // namespace sonara
