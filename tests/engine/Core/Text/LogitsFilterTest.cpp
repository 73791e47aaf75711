/*
 * Checks the filters that write minus infinity into a row of logits, so that certain ids can no
 * longer win. The tests build a half-precision row, run one filter on it together with a list of
 * the ids so far, and compare the set of minus-infinity ids with an expected set. Filters change
 * the row in place, so a fresh row is built for each case, and a clone is taken first where the
 * untouched values are compared too. For several filters the length of the id list decides whether
 * they act at all, so some cases differ in nothing else.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Text/LogitsFilter.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using Ids = std::vector<std::int64_t>;

const SpecialTokens tokens = WhisperTokenizerWrapper::fallbackTokens(51865);
constexpr std::int64_t vocabulary = 51865;

// Logits with a distinct finite value per id, so that any write shows.
MultiArray makeLogits(std::int64_t size = vocabulary, float timestampLevel = -12.0f) {
    MultiArray logits({1, 1, size}, DataType::float16);
    auto values = logits.mutableData<Half>();
    for (std::int64_t t = 0; t < size; ++t) {
        // With the default level of -12 the timestamps stay unlikely even when added up: 1501 of
        // them sum to about -12 + 7.3 + 0.8 = -3.9 in log space, while the best text logit is 96 /
        // 64 = 1.5.
        const float level = t >= tokens.timeTokenBegin ? timestampLevel : 0.0f;
        // Steps of 1/64 are exact in half precision at the levels used here, so neighbouring ids
        // really differ. The pattern repeats after 97 ids.
        values[std::size_t(t)] = Half(level + static_cast<float>(t % 97) / 64.0f);
    }
    return logits;
}

// The ids whose logit became -infinity.
std::set<std::int64_t> forbidden(const MultiArray& logits) {
    std::set<std::int64_t> ids;
    const auto values = logits.data<Half>();
    for (std::size_t t = 0; t < values.size(); ++t) {
        if (values[t] == Half::negativeInfinity()) ids.insert(std::int64_t(t));
    }
    return ids;
}

// Half-open, so range(t0, t0 + 11) ends with t0 + 10.
std::set<std::int64_t> range(std::int64_t begin, std::int64_t end) {
    std::set<std::int64_t> ids;
    for (auto t = begin; t < end; ++t) ids.insert(t);
    return ids;
}

std::set<std::int64_t> join(std::set<std::int64_t> a, const std::set<std::int64_t>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Everything but the forbidden ids keeps its value.
void expectOnlyForbiddenChanged(const MultiArray& before, const MultiArray& after) {
    const auto a = before.data<Half>(), b = after.data<Half>();
    for (std::size_t t = 0; t < a.size(); ++t) {
        if (!(b[t] == Half::negativeInfinity())) {
            // Comparing bits rather than values also catches a change from +0 to -0. Ids that
            // became minus infinity are passed over here, so a caller must check separately, with
            // forbidden(), that they are the right ones.
            ASSERT_EQ(a[t].bits, b[t].bits) << "id " << t;
        }
    }
}

Ids prompt(std::initializer_list<std::int64_t> sampled) {
    // The prompt takes indexes 0 to 2, so the first sampled id has index 3. The task token at
    // index 2 is what the multilingual timestamp filter looks for.
    Ids ids{tokens.startOfTranscriptToken, tokens.englishToken, tokens.transcribeToken};
    ids.insert(ids.end(), sampled);
    return ids;
}

TEST(LogitsFilterTest, SuppressTokensForbidsItsListAtEveryStepAndNothingOutsideTheArray) {
    struct Case {
        std::string name;
        Ids suppress;
        Ids tokenList;
        std::set<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"plain list", {1, 220, 50257}, {}, {1, 220, 50257}},
        {"any token list", {7}, prompt({100, 200}), {7}},
        {"empty list", {}, prompt({}), {}},
        {"ids outside the vocabulary are skipped", {-1, 5, vocabulary, vocabulary + 40}, {}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SuppressTokensFilter filter(c.suppress);
        // The filter keeps the whole list, including -1 and ids past the end, so these have to be
        // skipped at the time of writing.
        ASSERT_EQ(filter.suppressTokenIndexes().size(), c.suppress.size());
        auto logits = makeLogits();
        const auto before = logits.clone();
        auto& returned = filter.filterLogits(logits, c.tokenList);
        // The returned reference is the array passed in, which lets calls be chained without a
        // copy.
        EXPECT_EQ(&returned, &logits);
        EXPECT_EQ(forbidden(logits), c.expected);
        expectOnlyForbiddenChanged(before, logits);
    }
}

TEST(LogitsFilterTest, SuppressBlankActsOnlyAtSampleBegin) {
    const SuppressBlankFilter filter(tokens, 3);
    // Each entry is a full index into the {1, 1, size} logits, so the id stands last after two
    // zeros.
    ASSERT_EQ(filter.suppressTokenIndexes(),
              (std::vector<Ids>{{0, 0, tokens.whitespaceToken}, {0, 0, tokens.endToken}}));
    struct Case {
        std::size_t length;
        std::set<std::int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{{2, {}}, {3, {tokens.whitespaceToken, tokens.endToken}}, {4, {}}}) {
        SCOPED_TRACE(c.length);
        auto logits = makeLogits();
        // The ids are all 1 because the filter looks at the length alone: it acts at exactly 3,
        // not before and not after.
        filter.filterLogits(logits, Ids(c.length, 1));
        EXPECT_EQ(forbidden(logits), c.expected);
    }
}

TEST(LogitsFilterTest, LanguageFilterLeavesOnlyLanguagesFromSampleBegin) {
    const std::unordered_set<std::int64_t> languages{50259, 50260, 50300};
    // Smaller than the vocabulary, so ids from 50400 on lie outside the filter's range and must
    // keep their values although they are not languages.
    const std::int64_t logitsDim = 50400;
    const LanguageLogitsFilter filter(languages, logitsDim, 3);
    EXPECT_EQ(filter.nonLanguageTokenIndexes().size(), std::size_t(logitsDim - 3));
    EXPECT_EQ(filter.nonLanguageTokenIndexes().front(), (Ids{0, 0, 0}));
    std::set<std::int64_t> nonLanguage = range(0, logitsDim);
    for (auto id : languages) nonLanguage.erase(id);
    struct Case {
        std::size_t length;
        std::set<std::int64_t> expected;
    };
    // Unlike the blank filter, this one still acts at length 4, after the begin has been passed.
    for (const auto& c : std::vector<Case>{{2, {}}, {3, nonLanguage}, {4, nonLanguage}}) {
        SCOPED_TRACE(c.length);
        auto logits = makeLogits();
        const auto before = logits.clone();
        filter.filterLogits(logits, Ids(c.length, 1));
        EXPECT_EQ(forbidden(logits), c.expected);
        expectOnlyForbiddenChanged(before, logits);
    }
    // A filter made for a larger vocabulary stops at the end of the logits.
    const LanguageLogitsFilter wide(languages, vocabulary + 10, 0);
    auto logits = makeLogits();
    // With a begin of 0 even an empty list is long enough. All 51865 ids except the three
    // languages are then forbidden, and the ten indexes past the end are not written.
    wide.filterLogits(logits, {});
    EXPECT_EQ(forbidden(logits).size(), std::size_t(vocabulary - 3));
}

TEST(LogitsFilterTest, TimestampSampleBeginFollowsTheTaskTokenOfMultilingualLists) {
    struct Case {
        std::string name;
        bool multilingual;
        std::int64_t stored;
        Ids list;
        std::optional<std::int64_t> expected;
    };
    const auto sot = tokens.startOfTranscriptToken, en = tokens.englishToken;
    // For a multilingual list the begin is the larger of the stored value and the index after the
    // task token, which is looked for in the first three ids. With the task token at index 2, a
    // stored 1 gives 3 and a stored 4 stays 4. Without a task token there is no begin, and an
    // English-only filter never searches.
    const std::vector<Case> cases = {
        {"multilingual [sot, lang, transcribe], stored 1", true, 1, {sot, en, tokens.transcribeToken}, 3},
        {"translate counts as task", true, 1, {sot, en, tokens.translateToken, 5}, 3},
        {"stored begin larger", true, 4, {sot, en, tokens.transcribeToken}, 4},
        {"task token first", true, 0, {tokens.transcribeToken}, 1},
        {"no task token in the first three", true, 1, {sot, en, 5, tokens.transcribeToken}, std::nullopt},
        {"empty list", true, 1, {}, std::nullopt},
        {"English-only uses the stored begin", false, 2, {sot}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TimestampRulesFilter filter(tokens, c.stored, std::nullopt, c.multilingual);
        EXPECT_EQ(filter.sampleBegin(c.list), c.expected);
    }
}

// Timestamps come in pairs that close one stretch of text and open the next. After text and one
// timestamp, plain text is forbidden and the same timestamp may be repeated, so t0 + 50 itself
// stays allowed. After two timestamps, or one right at the begin, no further timestamp may follow.
// After text, the last timestamp is forbidden too, since a new one must lie later.
TEST(LogitsFilterTest, TimestampRulesForbidWhatThePairingRulesSay) {
    const auto t0 = tokens.timeTokenBegin;
    const auto notimestamps = std::set<std::int64_t>{tokens.noTimestampsToken};
    struct Case {
        std::string name;
        Ids list;
        std::set<std::int64_t> expected;
    };
    // Text tokens are far more likely than timestamps here, so the probability rule stays out.
    const std::vector<Case> cases = {
        {"before the begin nothing changes", {tokens.startOfTranscriptToken, tokens.englishToken}, {}},
        {"no task token: nothing changes", {tokens.startOfTranscriptToken, tokens.englishToken, 5, 6}, {}},
        {"at the begin only no-timestamps", prompt({}), notimestamps},
        {"[t0+50]: no timestamp may follow", prompt({t0 + 50}), join(notimestamps, range(t0, vocabulary))},
        {"[text, t0+50]: text forbidden, later timestamps allowed", prompt({440, t0 + 50}),
         join(join(notimestamps, range(0, tokens.endToken)), range(t0, t0 + 50))},
        {"[t0+10, text, text]: timestamps up to t0+10 forbidden", prompt({t0 + 10, 440, 441}),
         join(notimestamps, range(t0, t0 + 11))},
        {"[t0+10, t0+12]: pair closed, no timestamp may follow", prompt({t0 + 10, t0 + 12}),
         join(notimestamps, range(t0, vocabulary))},
        {"[text]: only no-timestamps", prompt({440}), notimestamps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored begin of 1 is overruled by the task token, so the rules start at length 3.
        const TimestampRulesFilter filter(tokens, 1, std::nullopt, true);
        auto logits = makeLogits();
        const auto before = logits.clone();
        filter.filterLogits(logits, c.list);
        EXPECT_EQ(forbidden(logits), c.expected);
        expectOnlyForbiddenChanged(before, logits);
    }
}

TEST(LogitsFilterTest, ProbabilityRuleForcesTimestampsOnlyWhenTheyOutweighTheBestOtherToken) {
    const auto t0 = tokens.timeTokenBegin;
    struct Case {
        std::string name;
        float timestampLevel;  // added to every timestamp logit
        bool allTimestampsForbidden;
        bool forcesTimestamps;
    };
    // The timestamps add up to their level plus about 8.2 in log space, against 1.5 for the best
    // text token: -8 gives about 0.2 and loses, -1 gives about 7.2 and wins.
    const std::vector<Case> cases = {
        {"timestamps far less likely", -8.0f, false, false},
        // 1501 timestamps a little below the best text token together outweigh it.
        {"many timestamps slightly below the best text", -1.0f, false, true},
        {"timestamps far more likely", 6.0f, false, true},
        {"all timestamps minus infinity", 6.0f, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logits = makeLogits(vocabulary, c.timestampLevel);
        if (c.allTimestampsForbidden) {
            auto values = logits.mutableData<Half>();
            for (auto t = t0; t < vocabulary; ++t) values[std::size_t(t)] = Half::negativeInfinity();
        }
        // This has to run before the filter, which changes the same logits.
        EXPECT_EQ(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, t0),
                  c.forcesTimestamps);
        const TimestampRulesFilter filter(tokens, 3, std::nullopt, false);
        filter.filterLogits(logits, prompt({}));
        const auto ids = forbidden(logits);
        EXPECT_EQ(ids.contains(0) && ids.contains(t0 - 1), c.forcesTimestamps);
        EXPECT_TRUE(ids.contains(tokens.noTimestampsToken));
    }
}

// With nothing but minus infinity neither side has any weight, and the comparison must come out
// false instead of forcing timestamps.
TEST(LogitsFilterTest, ProbabilityRuleIsFalseForLogitsWithoutAnyFiniteValue) {
    MultiArray logits({1, 1, vocabulary}, DataType::float16);
    logits.fill(Half::negativeInfinity());
    EXPECT_FALSE(
        TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, tokens.timeTokenBegin));
}

}  // namespace
}  // namespace sonara
