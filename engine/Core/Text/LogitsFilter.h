#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "engine/Core/Models/SpecialTokens.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// Forbids tokens of one decoding position by writing -infinity into their logits, in place. Logits
// are a float16 array of shape [1, 1, V]; `tokens` is the window's prompt plus the tokens sampled so
// far. A filter changes only the forbidden elements and returns the array it was handed.
class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    virtual platform::ml::MultiArray& filterLogits(platform::ml::MultiArray& logits,
                                                   std::span<const std::int64_t> tokens) const = 0;
};

// The index lists [0, 0, t] of single tokens, built once. Ids outside the logits handed in are skipped,
// so a list made for a larger vocabulary never writes outside the array.
class TokenIndexes {
public:
    TokenIndexes() = default;
    explicit TokenIndexes(std::span<const std::int64_t> tokens);

    const std::vector<std::vector<std::int64_t>>& lists() const { return lists_; }
    void forbid(platform::ml::MultiArray& logits) const;

private:
    std::vector<std::vector<std::int64_t>> lists_;
    std::int64_t lowest_ = 0;
    std::int64_t highest_ = -1;
};

// Forbids a fixed list of tokens at every step.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);

    const std::vector<std::int64_t>& suppressTokens() const { return suppressTokens_; }
    const std::vector<std::vector<std::int64_t>>& suppressTokenIndexes() const { return indexes_.lists(); }

    platform::ml::MultiArray& filterLogits(platform::ml::MultiArray& logits,
                                           std::span<const std::int64_t> tokens) const override;

private:
    std::vector<std::int64_t> suppressTokens_;
    TokenIndexes indexes_;
};

// Forbids the whitespace and end-of-text tokens when the list holds exactly `sampleBegin` tokens.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);

    const SpecialTokens& specialTokens() const { return specialTokens_; }
    std::int64_t sampleBegin() const { return sampleBegin_; }
    const std::vector<std::vector<std::int64_t>>& suppressTokenIndexes() const { return indexes_.lists(); }

    platform::ml::MultiArray& filterLogits(platform::ml::MultiArray& logits,
                                           std::span<const std::int64_t> tokens) const override;

private:
    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
    TokenIndexes indexes_;
};

// Keeps timestamps well formed: no no-timestamps token once sampling has begun, timestamps in pairs,
// never decreasing, and only timestamps when together they are more likely than any other token.
class TimestampRulesFilter : public LogitsFiltering {
public:
    // `maxInitialTimestampIndex` is kept for the decoder; no rule reads it.
    TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                         std::optional<std::int64_t> maxInitialTimestampIndex, bool isModelMultilingual);

    const SpecialTokens& specialTokens() const { return specialTokens_; }
    std::int64_t sampleBegin() const { return sampleBegin_; }
    std::optional<std::int64_t> maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }
    bool isModelMultilingual() const { return isModelMultilingual_; }

    platform::ml::MultiArray& filterLogits(platform::ml::MultiArray& logits,
                                           std::span<const std::int64_t> tokens) const override;

    // The list length the rules start at; nothing for a multilingual list without a task token
    // among its first three entries.
    std::optional<std::int64_t> sampleBegin(std::span<const std::int64_t> tokens) const;

    // Whether the log-sum-exp of the timestamp log-probabilities is strictly above the best other
    // token's log-probability, both rounded to float16 as the reductions give them.
    static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const platform::ml::MultiArray& logits,
                                                                   std::int64_t timeTokenBegin);

private:
    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
    std::optional<std::int64_t> maxInitialTimestampIndex_;
    bool isModelMultilingual_;
};

// Leaves only language tokens once the list holds `sampleBegin` tokens. Its index list covers the
// whole vocabulary, so language detection builds it once and keeps it.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::unordered_set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                         std::int64_t sampleBegin);

    const std::unordered_set<std::int64_t>& allLanguageTokens() const { return allLanguageTokens_; }
    std::int64_t logitsDim() const { return logitsDim_; }
    std::int64_t sampleBegin() const { return sampleBegin_; }
    const std::vector<std::vector<std::int64_t>>& nonLanguageTokenIndexes() const { return indexes_.lists(); }

    platform::ml::MultiArray& filterLogits(platform::ml::MultiArray& logits,
                                           std::span<const std::int64_t> tokens) const override;

private:
    std::unordered_set<std::int64_t> allLanguageTokens_;
    std::int64_t logitsDim_;
    std::int64_t sampleBegin_;
    TokenIndexes indexes_;
};

}  // namespace sonara
