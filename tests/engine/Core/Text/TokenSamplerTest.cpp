/*
 * Exercises the greedy and beam-search token samplers on synthetic half-precision logits. Most
 * tests build one row with makeLogits, pass it with a token history to a sampler's update, and
 * compare the appended token and log probability with values worked out independently in double
 * precision. Randomness comes from a seeded source handed to the sampler, or from the process-wide
 * sampling seed when none is given, which is what makes the draws repeatable. The remaining tests
 * cover the failure paths, the closing of a sequence and the beam sampler's parameter checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Core/Text/TokenSampler.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using Ids = std::vector<std::int64_t>;

constexpr std::int64_t vocabulary = 51866;
constexpr std::int64_t eot = 50257;

// Logits of -6 everywhere but the given ids.
MultiArray makeLogits(const std::map<std::int64_t, float>& peaks, std::int64_t size = vocabulary) {
    MultiArray logits({1, 1, size}, DataType::float16);
    // The fill has to come before the peaks, or it would overwrite them. Ids must lie below size,
    // since they index the row directly.
    logits.fill(Half(-6.0f));
    auto values = logits.mutableData<Half>();
    for (const auto& [id, value] : peaks) values[std::size_t(id)] = Half(value);
    return logits;
}

// The natural log of the tempered softmax at `id` in double precision, over the logits scaled as
// the sampler scales them: by 1 / temperature rounded to half, each product rounded to half.
double referenceLogProb(const MultiArray& logits, std::int64_t id, float temperature) {
    // The sampler holds its temperature in half precision.
    const float scale = temperature == 0 ? 1.0f : Half(1.0f / Half(temperature).toFloat()).toFloat();
    std::vector<double> scaled;
    for (auto v : logits.data<Half>()) scaled.push_back(double(Half(v.toFloat() * scale).toFloat()));
    // Subtracting the largest value before exponentiating keeps each term at or below 1, so the
    // sum cannot overflow. The largest term is exactly 1, so for finite logits the logarithm never
    // sees zero.
    double largest = -std::numeric_limits<double>::infinity();
    for (auto v : scaled) largest = std::max(largest, v);
    double sum = 0;
    for (auto v : scaled) sum += std::exp(v - largest);
    return scaled[std::size_t(id)] - largest - std::log(sum);
}

// The engine is held by shared pointer so that copies of the returned source advance one common
// sequence instead of each restarting from the seed.
RandomSource seeded(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

DecodingOptions withTopK(std::int64_t topK) {
    DecodingOptions options;
    options.topK = topK;
    return options;
}

TEST(TokenSamplerTest, ZeroTemperatureAndTopKOneTakeTheLargestLogit) {
    struct Case {
        std::string name;
        float temperature;
        std::int64_t topK;
        std::map<std::int64_t, float> peaks;
        std::int64_t expected;
    };
    // With equal maxima at 9 and 42 the lower id is expected, so ties must resolve by position in
    // the row.
    const std::vector<Case> cases = {
        {"temperature 0, top-k 5", 0.0f, 5, {{42, 3.0f}, {43, 2.5f}, {7, 1.0f}}, 42},
        {"temperature 0 ignores top-k", 0.0f, 1000, {{42, 3.0f}, {43, 2.5f}}, 42},
        {"temperature 0 takes the first of equal maxima", 0.0f, 5, {{9, 3.0f}, {42, 3.0f}}, 9},
        {"top-k 1 at 0.7", 0.7f, 1, {{42, 3.0f}, {43, 2.9f}, {44, 2.8f}}, 42},
        {"top-k 0 is clamped to 1", 0.7f, 0, {{42, 3.0f}, {43, 2.9f}}, 42},
        {"eot sampled", 0.0f, 5, {{eot, 4.0f}}, eot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto logits = makeLogits(c.peaks);
        GreedyTokenSampler sampler(Half(c.temperature), eot, withTopK(c.topK), seeded(3));
        // Repetition exposes accidental randomness. At 0.7, peaks of 3.0, 2.9 and 2.8 have nearly
        // even odds, about 0.38 for the first among the three, so twenty identical picks would be
        // very unlikely if top-k 1 were not honoured.
        for (int draw = 0; draw < 20; ++draw) {
            const auto result = sampler.update(Ids{1, 2}, logits, std::vector<float>{0, 0});
            ASSERT_EQ(result.tokens, (Ids{1, 2, c.expected}));
            ASSERT_EQ(result.logProbs.size(), 3u);
            EXPECT_EQ(result.logProbs[0], 0.0f);
            // The reference normalises over the whole row, not just the top-k candidates. In the
            // first case the background adds about 51863 * e^-6 = 128.6 to the peaks' 35.0, so
            // token 42 gets 20.1 / 163.6 and a log probability near -2.1.
            EXPECT_NEAR(result.logProbs[2], referenceLogProb(logits, c.expected, c.temperature), 1e-3);
            EXPECT_EQ(result.completed, c.expected == eot);
        }
    }
}

TEST(TokenSamplerTest, SeededDrawFollowsTheTemperedTopKDistribution) {
    // Five candidates, a sixth just outside the top 5 that must never be drawn.
    const std::map<std::int64_t, float> peaks{{100, 2.0f}, {200, 1.5f}, {300, 1.0f},
                                              {400, 0.5f}, {500, 0.0f}, {600, -0.5f}};
    // A short row keeps 20000 draws quick under the sanitizers.
    const auto logits = makeLogits(peaks, 1000);
    const float temperature = 0.8f;
    // 1 / 0.8 rounds to 1.25 in half precision, so token 100 weighs e^2.5 = 12.18 out of a total
    // of about 25.06 and is expected in roughly 9,700 of the 20,000 draws.
    const double scale = double(Half(1.0f / temperature).toFloat());
    std::map<std::int64_t, double> expected;
    double sum = 0;
    for (const auto& [id, value] : peaks) {
        // Token 600 is left out of the sum because the draw is normalised over the five candidates
        // alone.
        if (id == 600) continue;
        expected[id] = std::exp(double(Half(value * float(scale)).toFloat()));
        sum += expected[id];
    }
    GreedyTokenSampler sampler(Half(temperature), eot, withTopK(5), seeded(20240611));
    const int samples = 20000;
    std::map<std::int64_t, int> counts;
    // The history is empty, so the last token of each result is the one just drawn.
    for (int i = 0; i < samples; ++i) ++counts[sampler.update({}, logits, {}).tokens.back()];
    ASSERT_EQ(counts.size(), 5u) << "only the five candidates are drawn";
    double chiSquare = 0;
    for (const auto& [id, weight] : expected) {
        const double e = samples * weight / sum;
        chiSquare += (counts[id] - e) * (counts[id] - e) / e;
    }
    EXPECT_LT(chiSquare, 18.47) << "chi-square with 4 degrees of freedom, p = 0.001";
}

TEST(TokenSamplerTest, AProcessSeedMakesSamplersWithoutASourceDrawAlike) {
    const auto logits = makeLogits({{100, 2.0f}, {200, 1.9f}, {300, 1.8f}, {400, 1.7f}, {500, 1.6f}}, 1000);
    const auto draws = [&](float temperature) {
        // A new sampler for each call starts its sequence afresh, so two runs can be compared from
        // their first draw.
        GreedyTokenSampler sampler(Half(temperature), eot, withTopK(5));
        std::vector<std::int64_t> drawn;
        // The five peaks are close together, so forty draws from unrelated sequences have a
        // negligible chance of matching.
        for (int i = 0; i < 40; ++i) drawn.push_back(sampler.update({}, logits, {}).tokens.back());
        return drawn;
    };
    setSamplingSeed(42);
    const auto first = draws(0.8f);
    EXPECT_EQ(draws(0.8f), first);  // one seed, one sequence, run after run
    EXPECT_NE(draws(0.6f), first);  // each temperature its own sequence
    setSamplingSeed(43);
    EXPECT_NE(draws(0.8f), first);
    // The seed outlives this test's samplers, so clearing it also keeps later tests in the process
    // from inheriting 43.
    setSamplingSeed(std::nullopt);  // back to the system's randomness
    EXPECT_NE(draws(0.8f), draws(0.8f));
}

TEST(TokenSamplerTest, LogitsWithoutAFiniteValueAreAModelFault) {
    for (const Half value : {Half::negativeInfinity(), Half::fromBits(0x7E00) /* NaN */}) {
        MultiArray logits({1, 1, vocabulary}, DataType::float16);
        logits.fill(value);
        // Zero takes the largest logit and 0.5 draws at random; both must reject the row.
        for (float temperature : {0.0f, 0.5f}) {
            SCOPED_TRACE(temperature);
            GreedyTokenSampler sampler(Half(temperature), eot, DecodingOptions{}, seeded(1));
            // A capture per iteration starts empty, so the check below sees exactly one line from
            // this update.
            testing::LogCapture log(Logging::LogLevel::error);
            try {
                sampler.update({}, logits, {});
                ADD_FAILURE() << "no error";
            } catch (const WhisperError& error) {
                EXPECT_EQ(error.kind(), WhisperError::Kind::decodingLogitsFailed);
                EXPECT_EQ(std::string(error.what()), "Model fault: the logits hold no finite value");
            }
            EXPECT_EQ(log.lines(), std::vector<std::string>{"Sampling error: the logits hold no finite value"});
        }
    }
}

TEST(TokenSamplerTest, FinalizeClosesTheSequenceWithTheEndToken) {
    struct Case {
        Ids tokens;
        std::vector<float> logProbs;
        SamplingResult expected;
    };
    // The end token here is 9. A sequence already ending in it stays unchanged; otherwise 9 is
    // appended with log probability 0, even to an empty sequence.
    const std::vector<Case> cases = {
        {{1, 2, 9}, {0, -1, -2}, {{1, 2, 9}, {0, -1, -2}, true}},
        {{1, 400}, {0, -0.5f}, {{1, 400, 9}, {0, -0.5f, 0}, true}},
        {{}, {}, {{9}, {0}, true}},
    };
    GreedyTokenSampler sampler(Half(0.0f), 9, DecodingOptions{});
    for (const auto& c : cases) EXPECT_EQ(sampler.finalize(c.tokens, c.logProbs), c.expected);
}

TEST(TokenSamplerTest, BeamSearchChecksItsParametersAndSamplesNothing) {
    struct Case {
        std::int64_t beamSize;
        float patience;
        std::string error;  // empty: constructed
        std::int64_t maxCandidates;
    };
    // The candidate limit is beam size times patience with the fraction dropped: 3 * 2.5 = 7.5
    // gives 7. For 5 * 0.1 = 0.5 no whole candidate remains, and construction must fail.
    const std::vector<Case> cases = {
        {5, 1.0f, "", 5},
        {3, 2.5f, "", 7},
        {0, 1.0f, "Invalid beam size 0 or patience 1.0", 0},
        {5, 0.1f, "Invalid beam size 5 or patience 0.1", 0},
        {5, INFINITY, "Invalid beam size 5 or patience inf", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.beamSize);
        if (!c.error.empty()) {
            try {
                BeamSearchTokenSampler sampler(c.beamSize, eot, c.patience);
                ADD_FAILURE() << "constructed";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
            // Construction threw, so there is no sampler to query and the case's maxCandidates
            // goes unused.
            continue;
        }
        BeamSearchTokenSampler sampler(c.beamSize, eot, c.patience);
        EXPECT_EQ(sampler.maxCandidates(), c.maxCandidates);
        EXPECT_TRUE(sampler.finishedSequences().empty());
        const auto logits = makeLogits({});
        try {
            sampler.update({}, logits, {});
            ADD_FAILURE() << "update sampled";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), "Not implemented: update(tokens:logits:logProbs:)");
        }
        try {
            sampler.finalize({}, {});
            ADD_FAILURE() << "finalize ran";
        } catch (const WhisperError& error) {
            EXPECT_EQ(std::string(error.what()), "Not implemented: finalize(tokens:logProbs:)");
        }
    }
}

}  // namespace
}  // namespace sonara
