/*
 * Decodes whole windows on a scripted decoder and checks tokens, figures, progress reports and
 * errors. `Window` pairs a decoder with the inputs it prepared, a script chooses the prediction at
 * each position, and the expected token lists are put together from `defaultPrompt`, `counted` and
 * `concat`. The decoder records each step and any broken rule about caches and masks, so the tests
 * see what was fed as well as what came out. Progress callbacks run beside the loop: tests guard
 * the collected reports with a mutex and wait for the last one before reading them. A window that
 * has ended, normally or by an error, must leave no entry in `windowsInProgress`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/Core/CancellationError.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/CompressionRatio.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using testing::Ids;
using testing::ScriptedTextDecoder;
using Script = ScriptedTextDecoder::Script;

const SpecialTokens& special() { return testing::whisperSpecialTokens(); }
// Four tokens, at positions 0 to 3. The first sampled token is therefore predicted at position 3
// and fed at position 4, and the numbers in the tables below rest on this.
Ids defaultPrompt() { return testing::whisperPrompt(); }

// An end position that is not reached, so the window can finish only by a length limit.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Token 1000 + t at position t; the end token at `endAt`.
Script counting(std::int64_t endAt) {
    // With the four-token prompt and `endAt` 8, the window samples 1003 to 1007 and then ends.
    // What is predicted at positions 0 to 2 is normally discarded, since the prompt already fixes
    // the next token.
    return [endAt](std::int64_t t, std::int64_t) {
        return ScriptedTextDecoder::Choice{t == endAt ? special().endToken : 1000 + t};
    };
}

// The tokens 1000 + from ..< 1000 + to.
Ids counted(std::int64_t from, std::int64_t to) {
    Ids ids;
    for (auto t = from; t < to; ++t) ids.push_back(1000 + t);
    return ids;
}

Ids concat(std::initializer_list<Ids> parts) {
    Ids all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The decoder is declared before the inputs because members are initialised in that order and the
// decoder prepares the inputs. It is held by a shared pointer because decoding with a callback
// requires one, as the last test shows.
struct Window {
    std::shared_ptr<ScriptedTextDecoder> decoder;
    std::unique_ptr<DecodingInputsType> inputs;

    // `prefilled` is the number of positions taken as already cached, so the loop starts feeding
    // at that index: 3 makes the last prompt token the first one fed.
    Window(Script script, const Ids& prompt, std::int64_t prefilled)
        : decoder(std::make_shared<ScriptedTextDecoder>(std::move(script))),
          inputs(decoder->prepareDecoderInputs(prompt)) {
        ScriptedTextDecoder::prefill(dynamic_cast<DecodingInputs&>(*inputs), prefilled);
    }

    // Builds a fresh greedy sampler for each call, at temperature 0 whatever the options say, so
    // the script's strongest allowed token wins.
    DecodingResult decode(const DecodingOptions& options, const TranscriptionCallback& callback = {},
                          std::stop_token stop = {}) {
        GreedyTokenSampler sampler(Half(0.0f), special().endToken, options, [] { return 0u; });
        return decoder->decodeText(encoderOutput(), *inputs, sampler, options, callback, stop);
    }

    static const MultiArray& encoderOutput() { return ScriptedTextDecoder::encoderOutput(); }
};

// Compares what the model was fed with what the window returns. The two differ at both ends: a
// prefill shortens the fed list, earlier text is cut from the result, and the closing end token is
// returned but not fed.
TEST(TextDecoderWindowTest, PositionsFeedThePromptThenTheSampledTokens) {
    const auto& s = special();
    const auto e = s.endToken;
    const auto p = defaultPrompt();
    const Ids previous = concat({{s.startOfPreviousToken, 500, 501}, p});
    const Ids timestamped{s.startOfTranscriptToken, s.englishToken, s.transcribeToken, s.timeTokenBegin};
    // The prediction at position 2 meets the prompt's own timestamp at position 3. Only a
    // predicted timestamp may replace it; a predicted text token such as 1002 is dropped.
    const auto predictedTimestamp = [&](std::int64_t timestampAt) {
        return [=](std::int64_t t, std::int64_t) {
            return ScriptedTextDecoder::Choice{t == 5 ? e : t == 2 ? timestampAt : 1000 + t};
        };
    };
    struct Case {
        std::string name;
        Ids prompt;
        std::int64_t prefilled;
        DecodingOptions options;
        Script script;
        Ids fed, tokens;
        // Steps that advanced the cache. The step that predicts the end token runs but does not
        // advance it, so "no prefill" feeds 9 tokens and counts 8.
        double cacheUpdates;
    };
    // The two length limits end differently. With sample length 6 the loop runs out after
    // positions 0 to 5: all six advance the cache and the last prediction, 1005, is kept. With 500
    // the window stops at position 222 because 223 tokens are already there: that prediction is
    // dropped and the cache has advanced 222 times.
    const std::vector<Case> cases = {
        // clang-format off
        {"no prefill", p, 0, {}, counting(8), concat({p, counted(3, 8)}), concat({p, counted(3, 8), {e}}), 8},
        {"prefill of 3", p, 3, {}, counting(8), concat({{p[3]}, counted(3, 8)}), concat({p, counted(3, 8), {e}}), 5},
        {"sample length 0", p, 0, {.sampleLength = 0}, counting(8), {}, concat({p, {e}}), 0},
        {"sample length 6", p, 0, {.sampleLength = 6}, counting(never), concat({p, counted(3, 5)}),
         concat({p, counted(3, 6), {e}}), 6},
        {"sample length 500 stops at 223 tokens", p, 0, {.sampleLength = 500}, counting(never),
         concat({p, counted(3, 222)}), concat({p, counted(3, 222), {e}}), 222},
        {"previous text is dropped", previous, 0, {}, counting(10), concat({previous, counted(6, 10)}),
         concat({p, counted(6, 10), {e}}), 10},
        {"predicted timestamp replaces the last prompt timestamp", timestamped, 0, {.withoutTimestamps = true},
         predictedTimestamp(s.timeTokenBegin + 7), {s.startOfTranscriptToken, s.englishToken, s.transcribeToken,
                                                    s.timeTokenBegin + 7, 1003, 1004},
         {s.startOfTranscriptToken, s.englishToken, s.transcribeToken, s.timeTokenBegin + 7, 1003, 1004, e}, 5},
        {"predicted text leaves the prompt timestamp", timestamped, 0, {.withoutTimestamps = true},
         predictedTimestamp(1002), concat({timestamped, {1003, 1004}}), concat({timestamped, {1003, 1004, e}}), 5},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture errors(Logging::LogLevel::error);
        Window window(c.script, c.prompt, c.prefilled);
        const auto result = window.decode(c.options);

        // A prefilled cache skipped the start-of-transcript position: one step there first, for its logits.
        auto steps = window.decoder->steps();
        if (c.prefilled > 0) {
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.front(), (ScriptedTextDecoder::Step{0, special().startOfTranscriptToken}));
            // Removed so that the remaining steps line up with the loop, whose positions must
            // follow one another from `prefilled` on.
            steps.erase(steps.begin());
        }
        Ids fed;
        for (const auto& step : steps) fed.push_back(step.token);
        EXPECT_EQ(fed, c.fed);
        for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].position, c.prefilled + std::int64_t(i));
        EXPECT_EQ(window.decoder->violations(), std::vector<std::string>{});
        EXPECT_EQ(result.tokens, c.tokens);
        ASSERT_TRUE(result.timings);
        // Only the loop's own steps are counted; the extra step at the start-of-transcript
        // position is left out.
        EXPECT_EQ(result.timings->totalDecodingLoops, double(c.fed.size()));
        EXPECT_EQ(result.timings->totalKVUpdateRuns, c.cacheUpdates);
        // The first token time is set only once a step has advanced the cache. With sample length
        // 0 it keeps its unset value, and there are no alignment weights either.
        EXPECT_EQ(std::isfinite(result.timings->firstTokenTime) &&
                      (result.timings->firstTokenTime < std::numeric_limits<double>::max()),
                  c.cacheUpdates > 0);
        ASSERT_TRUE(result.cache);
        EXPECT_EQ(result.cache->alignmentWeights.has_value(), c.cacheUpdates > 0);
        EXPECT_EQ(window.decoder->windowsInProgress(), 0u);
        EXPECT_EQ(errors.lines(), std::vector<std::string>{});
    }
}

// A callback can stop the window, but an answer of false while the prompt is still being fed must
// be ignored; otherwise nothing would ever be sampled. An empty answer counts as going on.
TEST(TextDecoderWindowTest, CallbackAnsweringFalseStopsTheWindowOnlyPastThePrompt) {
    const auto p = defaultPrompt();
    const auto promptSize = p.size();
    const auto e = special().endToken;
    struct Case {
        std::string name;
        std::function<std::optional<bool>(const TranscriptionProgress&)> answer;
        // The position whose report first answers false past the prompt.
        std::optional<std::int64_t> stopAskedAt;
    };
    // The answers tell positions apart by the number of tokens in the report. At prompt positions
    // it equals the prompt size; position 3 reports 5 tokens and position 6 reports 8, so
    // `promptSize + 4` marks position 6.
    const std::vector<Case> cases = {
        {"false at prompt positions only", [&](const auto& r) { return std::optional(r.tokens.size() > promptSize); },
         std::nullopt},
        {"false from the first sampled position",
         [&](const auto& r) { return std::optional(r.tokens.size() == promptSize); }, 3},
        {"false at position 6", [&](const auto& r) { return std::optional(r.tokens.size() < promptSize + 4); }, 6},
        {"no answer", [](const auto&) { return std::optional<bool>(); }, std::nullopt},
        {"true", [](const auto&) { return std::optional(true); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window(counting(20), p, 0);
        // Without this wait the loop could run any number of steps before an answer is seen, and
        // the result could not be predicted.
        window.decoder->waitForReportsBeforeEachStep = true;
        std::mutex mutex;
        std::vector<TranscriptionProgress> reports;
        const auto result = window.decode({}, [&](const TranscriptionProgress& report) {
            {
                std::lock_guard lock(mutex);
                reports.push_back(report);
            }
            return c.answer(report);
        });
        // Reports can still be running after `decodeText` has returned, and they use `mutex` and
        // `reports` from this scope, so they must finish before it ends.
        window.decoder->waitForProgressReports();
        if (c.stopAskedAt) {
            // The report runs beside the loop: the flag is seen at the asking position's own flag read or,
            // at the latest, at the next one (each step waits for the reports before it).
            const auto r = *c.stopAskedAt;
            // For a stop asked at position 3 this allows the prompt followed by 1003 and the end
            // token, or by 1003, 1004 and the end token.
            EXPECT_THAT(result.tokens,
                        ::testing::AnyOf(concat({p, counted(3, r + 1), {e}}), concat({p, counted(3, r + 2), {e}})));
        } else {
            EXPECT_EQ(result.tokens, concat({p, counted(3, 20), {e}}));
        }
        EXPECT_EQ(window.decoder->windowsInProgress(), 0u);
        std::lock_guard lock(mutex);
        // One report goes out for each step that advanced the cache; the step that ends the window
        // sends none.
        EXPECT_EQ(double(reports.size()), result.timings->totalKVUpdateRuns);
    }
}

// Each report must describe the window as it stood at its own step, although it is delivered
// beside the running loop. The final result supplies the log-probabilities to compare with, since
// its leading entries belong to the same tokens.
TEST(TextDecoderWindowTest, ProgressReportsCarryTheRunningWindow) {
    const auto p = defaultPrompt();
    for (const bool skipSpecialTokens : {false, true}) {
        SCOPED_TRACE(skipSpecialTokens);
        Window window(counting(7), p, 3);
        std::mutex mutex;
        std::vector<TranscriptionProgress> reports;
        const auto result = window.decode({.skipSpecialTokens = skipSpecialTokens}, [&](const auto& report) {
            std::lock_guard lock(mutex);
            reports.push_back(report);
            return std::optional<bool>();
        });
        window.decoder->waitForProgressReports();
        std::lock_guard lock(mutex);
        ASSERT_EQ(reports.size(), 4u);  // positions 3 to 6; position 7 ends the window
        const auto tokenizer = testing::whisperTokenizer();
        for (std::size_t k = 0; k < reports.size(); ++k) {
            const auto& report = reports[k];
            // Report k comes from position 3 + k and already includes the token predicted there:
            // the first holds the prompt and 1003, the last ends with 1006.
            const auto expectedTokens = concat({p, counted(3, 4 + std::int64_t(k))});
            EXPECT_EQ(report.tokens, expectedTokens);
            // Skipping special tokens changes the text only. The prompt consists of special
            // tokens, so it disappears from the text but stays in `tokens`.
            const Ids shown = skipSpecialTokens ? counted(3, 4 + std::int64_t(k)) : expectedTokens;
            EXPECT_EQ(report.text, tokenizer->decode(shown));
            EXPECT_EQ(report.windowId, 0);
            EXPECT_FALSE(report.temperature);
            // A report's ratio and average cover all its tokens, the prompt included: the first
            // report divides by 5. The final result leaves the prompt out of both, so the two sets
            // of figures must not be compared directly.
            EXPECT_FLOAT_EQ(*report.compressionRatio, TextUtilities::compressionRatio(expectedTokens));
            const auto logProbs = result.tokenLogProbs;
            float sum = 0;
            for (std::size_t i = 0; i < expectedTokens.size(); ++i) sum += logProbs[i].at(expectedTokens[i]);
            EXPECT_FLOAT_EQ(*report.avgLogprob, sum / float(expectedTokens.size()));
            // Cache figures include the reporting step, loop counts only the steps before it.
            EXPECT_EQ(report.timings.totalKVUpdateRuns, double(k + 1));
            EXPECT_EQ(report.timings.totalDecodingLoops, double(k));
            // The first report is put together before the first token time is set, so it still
            // carries the unset value.
            EXPECT_EQ((report.timings.firstTokenTime < std::numeric_limits<double>::max()), k > 0);
        }
    }
}

// The check looks at whatever is predicted at the position where the loop starts, whether that
// prediction is sampled or is discarded in favour of the prompt. A weak token at a later position
// does not end the window.
TEST(TextDecoderWindowTest, FirstTokenCheckLooksAtTheStartPositionOnly) {
    const auto p = defaultPrompt();
    const auto e = special().endToken;
    // A logit of 0.5 against 51864 zeros is a log-probability near -10.
    const auto weakAt = [](std::int64_t weak) {
        return [weak](std::int64_t t, std::int64_t) {
            // A logit of 12 against the same zeros gives 12 - ln(162755 + 51864), about -0.28.
            // That clears the threshold of -1.5, so only the weak position can fail the check.
            return ScriptedTextDecoder::Choice{t == 8 ? special().endToken : 1000 + t, t == weak ? 0.5f : 12.0f};
        };
    };
    struct Case {
        std::string name;
        std::int64_t prefilled, weakPosition;
        std::optional<float> threshold;
        Ids tokens;
        // Loop steps run: positions 3 to 8 make 6, positions 0 to 8 make 9, and a window ended by
        // the check makes 1.
        double predictions;
    };
    const std::vector<Case> cases = {
        {"weak first sampled token", 3, 3, -1.5f, concat({p, {e}}), 1},
        {"no threshold", 3, 3, std::nullopt, concat({p, counted(3, 8), {e}}), 6},
        {"weak prompt prediction at the start position", 0, 0, -1.5f, concat({p, {e}}), 1},
        {"weak first sampled token past the start position", 0, 3, -1.5f, concat({p, counted(3, 8), {e}}), 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window(weakAt(c.weakPosition), p, c.prefilled);
        // Without timestamp rules, which would favour a timestamp over a weak text token.
        const DecodingOptions options{.withoutTimestamps = true, .firstTokenLogProbThreshold = c.threshold};
        const auto result = window.decode(options);
        EXPECT_EQ(result.tokens, c.tokens);
        EXPECT_EQ(result.timings->totalDecodingLoops, c.predictions);
        // A window ended by the check holds nothing but the prompt and the end token. Otherwise
        // the expected fallback is worked out from the result's own figures by the ordinary rule.
        const bool flagged = c.tokens.size() == p.size() + 1;
        EXPECT_EQ(result.fallback,
                  flagged ? std::optional(DecodingFallback{true, "firstTokenLogProbThreshold"})
                          : DecodingFallback::make(options, false, 0, result.compressionRatio, result.avgLogProb));
        // The check comes before the cache is advanced, so a window it ends has no update at all.
        // In a full window the last step, which predicts the end token, is the one without an
        // update.
        EXPECT_EQ(result.timings->totalKVUpdateRuns, flagged ? 0.0 : c.predictions - 1);
    }
}

// The language is taken from the options if they name one, then from a language token in the
// prompt or among the predictions, and is "en" if neither exists.
TEST(TextDecoderWindowTest, LanguageComesFromTheOptionsThenTheTokens) {
    const auto tokenizer = testing::whisperTokenizer();
    const auto& s = special();
    const auto de = *tokenizer->convertTokenToId("<|de|>");
    const auto fr = *tokenizer->convertTokenToId("<|fr|>");
    // The prompt for this script is a single token, so position 0 already samples. It yields the
    // French token at a weak logit of 3, and the window ends at position 3.
    const Script frenchFirst = [=](std::int64_t t, std::int64_t) {
        return ScriptedTextDecoder::Choice{t == 0 ? fr : t == 3 ? s.endToken : 1000 + t, t == 0 ? 3.0f : 12.0f};
    };
    struct Case {
        std::string name;
        Ids prompt;
        std::optional<std::string> language;
        Script script;
        std::string expected;
        // True when the model itself chose the language token. In the other cases the language was
        // given or assumed, and its log-probability is 0, which stands for certainty.
        bool sampledProbability;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"option wins over the tokens", defaultPrompt(), "ru", counting(6), "ru", false},
        {"language token of the prompt", {s.startOfTranscriptToken, de, s.transcribeToken}, std::nullopt, counting(6),
         "de", false},
        // clang-format on
        {"no language token", {s.startOfTranscriptToken}, std::nullopt, counting(6), "en", false},
        {"predicted language token", {s.startOfTranscriptToken}, std::nullopt, frenchFirst, "fr", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window(c.script, c.prompt, 0);
        // The first token check is off because the weak French token sits exactly at the start
        // position and could end the window there.
        const auto result = window.decode(
            {.language = c.language, .withoutTimestamps = true, .firstTokenLogProbThreshold = std::nullopt});
        EXPECT_EQ(result.language, c.expected);
        ASSERT_EQ(result.languageProbs.size(), 1u);
        const auto probability = result.languageProbs.at(c.expected);
        if (c.sampledProbability) {
            EXPECT_LT(probability, -1.0f);
            // Entry 0 belongs to the one prompt token, so entry 1 is the sampled language token.
            // The language must carry that same log-probability.
            EXPECT_EQ(probability, result.tokenLogProbs[1].at(fr));
        } else {
            EXPECT_EQ(probability, 0.0f);
        }
    }
}

// Greedy choices under another name, so the result takes the options' temperature.
class OtherSampler : public TokenSampling {
public:
    // Keeps a reference only, so the greedy sampler must outlive this object.
    explicit OtherSampler(GreedyTokenSampler& greedy) : greedy_(greedy) {}
    SamplingResult update(std::span<const std::int64_t> tokens, const MultiArray& logits,
                          std::span<const float> logProbs) override {
        auto result = greedy_.update(tokens, logits, logProbs);
        // The last entry belongs to the token just chosen. Keeping it lets a test compare the
        // result with what the sampler really returned, in order.
        sampled.push_back(result.logProbs.back());
        return result;
    }
    SamplingResult finalize(std::span<const std::int64_t> tokens, std::span<const float> logProbs) override {
        return greedy_.finalize(tokens, logProbs);
    }
    std::vector<float> sampled;

private:
    GreedyTokenSampler& greedy_;
};

TEST(TextDecoderWindowTest, NoSpeechProbabilityIsReadAtTheStartOfTranscriptPrefilledOrNot) {
    const auto& s = special();
    const auto p = defaultPrompt();
    // At the start-of-transcript position the no-speech token leads with logit 12, every other token 0.
    const Script silent = [&](std::int64_t t, std::int64_t) {
        return ScriptedTextDecoder::Choice{t == 0 ? s.noSpeechToken : t == 5 ? s.endToken : 1000 + t};
    };
    // The softmax value of the leading token: e^12 is about 162755, so 162755 / 214619 gives about
    // 0.758. This is above the threshold of 0.6 used below, hence the "silence" fallback.
    const double expected = std::exp(12.0) / (std::exp(12.0) + 51864.0);
    for (const std::int64_t prefilled : {0, 3}) {
        SCOPED_TRACE(prefilled);
        Window window(silent, p, prefilled);
        const auto result = window.decode({.noSpeechThreshold = 0.6f});
        EXPECT_NEAR(result.noSpeechProb, expected, 1e-4);
        EXPECT_EQ(result.fallback, (DecodingFallback{false, "silence"}));
        // The extra step left the masks as the loop expects them: no invariant broken at any later step.
        EXPECT_EQ(window.decoder->violations(), std::vector<std::string>{});
        // Silence is only reported: the window still runs to its end token and keeps its text.
        EXPECT_EQ(result.tokens, concat({p, {1003, 1004, s.endToken}}));
    }
}

// Pins down which tokens each figure of the result covers. A sampler of another type is used on
// purpose, so that the temperature has to come from the options.
TEST(TextDecoderWindowTest, ResultFiguresCoverTheWindowFromStartOfTranscript) {
    const auto p = defaultPrompt();
    const auto e = special().endToken;
    // The same text token every time, with logits that leave it a clearly negative log-probability.
    const Script repeating = [e](std::int64_t t, std::int64_t) {
        // The logit cycles through 8, 9 and 10 with the position, so neighbouring tokens get
        // different log-probabilities and an index off by one is noticed.
        return ScriptedTextDecoder::Choice{t == 12 ? e : 1000, 8.0f + float(t % 3)};
    };
    Window window(repeating, p, 3);
    // With a threshold of 0 any negative average asks for a fallback. The compression and first
    // token thresholds are off, because nine equal tokens or a weak first one could otherwise give
    // a different reason.
    const DecodingOptions options{.temperature = 0.37f,
                                  .compressionRatioThreshold = std::nullopt,
                                  .logProbThreshold = 0.0f,
                                  .firstTokenLogProbThreshold = std::nullopt};
    // The greedy sampler's 0.6 differs from the options' 0.37, so the temperature in the result
    // shows which of the two was used.
    GreedyTokenSampler greedy(Half(0.6f), e, options, [] { return 0u; });
    OtherSampler sampler(greedy);
    const auto result = window.decoder->decodeText(Window::encoderOutput(), *window.inputs, sampler, options);

    const Ids text(9, 1000);
    ASSERT_EQ(result.tokens, concat({p, text, {e}}));
    ASSERT_EQ(sampler.sampled.size(), 10u);  // positions 3 to 12
    float sum = 0;
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
        ASSERT_EQ(result.tokenLogProbs[i].size(), 1u);
        // Only the nine text tokens keep the sampler's value, with entry 4 matching `sampled[0]`.
        // The prompt has 0, and so does the closing end token, although the sampler returned a
        // tenth value for it.
        const bool sampled = i >= p.size() && i + 1 < result.tokens.size();
        const auto expected = sampled ? sampler.sampled[i - p.size()] : 0.0f;
        EXPECT_EQ(result.tokenLogProbs[i].at(result.tokens[i]), expected) << i;
        sum += expected;
    }
    EXPECT_LT(sum, 0.0f);
    // Averaged over what was chosen: the nine text tokens and the closing end token, not the prompt.
    EXPECT_FLOAT_EQ(result.avgLogProb, sum / float(result.tokens.size() - p.size()));
    // The ratio covers the text tokens alone. Including the prompt or the end token would change
    // it, which the next line confirms.
    EXPECT_FLOAT_EQ(result.compressionRatio, TextUtilities::compressionRatio(text));
    EXPECT_NE(result.compressionRatio, TextUtilities::compressionRatio(result.tokens));
    EXPECT_EQ(result.temperature, 0.37f);
    EXPECT_EQ(result.text, testing::whisperTokenizer()->decode(result.tokens));
    // At the start-of-transcript position every token but 1000 (logit 8) had logit 0.
    EXPECT_NEAR(result.noSpeechProb, 1.0 / (std::exp(8.0) + 51864.0), 1e-8);
    EXPECT_EQ(result.fallback, (DecodingFallback{true, "logProbThreshold"}));

    // Alignment row t + 1 holds what position t gave; row 0 and the rows past the window stay 0.
    const auto rows = result.cache->alignmentWeights->data<Half>();
    for (std::int64_t row = 0; row < 16; ++row) {
        const bool written = row >= 4 && row <= 12;  // positions 3 to 11 advanced the cache
        // Rows 1 to 3 stay 0 because the prefilled positions were not run by the loop. The extra
        // step at position 0 must leave no trace in row 1 either.
        const float expected = written ? ScriptedTextDecoder::keyValue(row - 1) : 0.0f;
        EXPECT_EQ(rows[std::size_t(row * ScriptedTextDecoder::frames)].toFloat(), expected) << row;
    }
    // The returned key cache is not a copy: writing to the inputs afterwards also changes the
    // cache in the result.
    EXPECT_TRUE(result.cache->keyCache->sharesStorageWith(dynamic_cast<DecodingInputs&>(*window.inputs).keyCache()));
}

// The sampler keeps its temperature as a half-precision number, where 0.2 is 0.19995 and 0.6 is
// 0.6001. Rounding to three places brings back the exact float the caller chose, so results can be
// compared by equality.
TEST(TextDecoderWindowTest, GreedyTemperatureIsRoundedToThreePlaces) {
    struct Case {
        float temperature, expected;
    };
    for (const auto& c : std::vector<Case>{{0.0f, 0.0f}, {0.2f, 0.2f}, {0.6f, 0.6f}, {1.0f, 1.0f}}) {
        SCOPED_TRACE(c.temperature);
        Window window(counting(4), defaultPrompt(), 3);
        // Must not show up in the result: with a greedy sampler, the sampler's own temperature
        // counts.
        const DecodingOptions options{.temperature = 0.9f};
        GreedyTokenSampler sampler(Half(c.temperature), special().endToken, options, [] { return 0u; });
        const auto result = window.decoder->decodeText(Window::encoderOutput(), *window.inputs, sampler, options);
        EXPECT_EQ(result.temperature, c.expected);
    }
}

// Whatever ends a window early, the error has to reach the caller and the window must be gone from
// `windowsInProgress`.
TEST(TextDecoderWindowTest, FailuresEndTheWindowAndRemoveItsStopFlag) {
    struct Case {
        std::string name;
        // Applied after the inputs were prepared and before decoding, so only the decoding itself
        // meets the fault.
        std::function<void(ScriptedTextDecoder&)> setUp;
        bool stopAt4;
        // Empty for the cancelled window, which ends with its own error type and has no kind.
        std::optional<WhisperError::Kind> kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no tokenizer", [](auto& d) { d.setTokenizer(nullptr); }, false, WhisperError::Kind::tokenizerUnavailable,
         "Tokenizer is unavailable"},
        {"no logits at position 5", [](auto& d) { d.noLogitsFrom = 5; }, false,
         WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits"},
        {"no cache updates at position 2", [](auto& d) { d.noCacheFrom = 2; }, false,
         WhisperError::Kind::decodingLogitsFailed, "Invalid model output"},
        {"logits that are not numbers", [](auto& d) { d.nanLogits = true; }, false,
         WhisperError::Kind::decodingLogitsFailed, "Model fault: the logits hold no finite value"},
        {"stopped by the caller at position 4", [](auto&) {}, true, std::nullopt, "CancellationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the window, so the script's reference to it stays valid for as long as
        // the window exists.
        std::stop_source stop;
        Window window(
            [&](std::int64_t t, std::int64_t) {
                // The stop is requested in the middle of step 4. That step still completes and no
                // further one starts, which is why five steps are recorded, positions 0 to 4.
                if (t == 4 && c.stopAt4) stop.request_stop();
                return ScriptedTextDecoder::Choice{1000 + t};
            },
            defaultPrompt(), 0);
        c.setUp(*window.decoder);
        try {
            window.decode(
                {}, [](const auto&) { return std::optional(true); }, stop.get_token());
            ADD_FAILURE() << "decoded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::optional(error.kind()), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const CancellationError&) {
            EXPECT_TRUE(c.stopAt4);
            EXPECT_EQ(window.decoder->steps().size(), 5u);
        }
        EXPECT_EQ(window.decoder->windowsInProgress(), 0u);
        // An error does not wait for reports already under way, so the test does before the next
        // case begins.
        window.decoder->waitForProgressReports();
    }
}

// Inputs that cannot be decoded must be refused with a message naming the reason, and without
// leaving a window behind.
TEST(TextDecoderWindowTest, RefusesInputsItCannotDecode) {
    const auto prepared = [](Ids prompt, std::int32_t cacheLength) {
        // The decoder here is a temporary that is gone after this statement; the inputs remain
        // usable with another decoder.
        auto inputs = ScriptedTextDecoder(counting(3)).prepareDecoderInputs(std::move(prompt));
        inputs->cacheLength().mutableData<std::int32_t>()[0] = cacheLength;
        return std::shared_ptr<DecodingInputsType>(std::move(inputs));
    };
    struct Case {
        std::string name;
        std::shared_ptr<DecodingInputsType> inputs;
        bool withModel;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not DecodingInputs", std::make_shared<testing::ForeignInputs>(), true,
         "DecodingInputsType must be DecodingInputs"},
        {"no prompt", prepared({}, 0), true, "The decoder inputs hold no prompt"},
        {"negative cache length", prepared(defaultPrompt(), -2), true, "Invalid cache length -2"},
        {"no decoder model", prepared(defaultPrompt(), 0), false, "Unable to decode logits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<TextDecoder> decoder = std::make_shared<ScriptedTextDecoder>(counting(3));
        if (!c.withModel) {
            decoder = std::make_shared<TextDecoder>();
            // The plain decoder gets a tokenizer so that the missing model is what fails, and not
            // the tokenizer check.
            decoder->setTokenizer(testing::whisperTokenizer());
        }
        GreedyTokenSampler sampler(Half(0.0f), special().endToken, {});
        try {
            decoder->decodeText(Window::encoderOutput(), *c.inputs, sampler, {});
            ADD_FAILURE() << "decoded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(decoder->windowsInProgress(), 0u);
    }
}

// A decoder on the stack cannot share its ownership with a report that runs beside the loop, so a
// callback is refused with `std::logic_error`. Without one the same decoder works as usual.
TEST(TextDecoderWindowTest, ProgressNeedsADecoderHeldBySharedPointer) {
    ScriptedTextDecoder decoder(counting(5));
    auto inputs = decoder.prepareDecoderInputs(defaultPrompt());
    GreedyTokenSampler sampler(Half(0.0f), special().endToken, {});
    const TranscriptionCallback callback = [](const TranscriptionProgress&) { return std::optional(true); };
    EXPECT_THROW(decoder.decodeText(Window::encoderOutput(), *inputs, sampler, {}, callback), std::logic_error);
    // The refused call must have left the inputs unused, as they are decoded again here. The three
    // tokens after the prompt are 1003, 1004 and the end token predicted at position 5.
    EXPECT_EQ(decoder.decodeText(Window::encoderOutput(), *inputs, sampler, {}).tokens.size(),
              defaultPrompt().size() + 3);
}

}  // namespace
}  // namespace sonara
