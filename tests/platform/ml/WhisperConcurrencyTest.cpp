#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ThreadPool.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/DecoderState.h"

namespace platform::ml {
namespace {

// Six decoder steps from the prompt, one token chosen by the caller; the logits of every step.
std::vector<MultiArray> decode(const Model& decoder, const MultiArray& encoded, std::int32_t token) {
    tools::ml::DecoderState state(decoder);
    std::vector<MultiArray> logits;
    for (std::int32_t t : {50258, 50259, 50359, 50363, token, token + 1}) {
        logits.push_back(*state.step(t, encoded).featureValue("logits"));
    }
    return logits;
}

tools::ml::WhisperModelPaths writeModels(const parlo::testing::TestFolder& folder,
                                         const parlo::testing::WhisperTestModel& m) {
    tools::ml::TestModelOptions options;
    options.seed = m.seed;
    return tools::ml::writeWhisperTestModels(folder.path(), m.dimensions, options);
}

TEST(WhisperConcurrencyTest, EightThreadsPredictWhatSequentialRunsPredict) {
    parlo::testing::TestFolder folder;
    const auto& m = parlo::testing::whisperTestModels().front();
    const auto paths = writeModels(folder, m);
    const auto encoder = Model::load(paths.audioEncoder);
    const auto decoder = Model::load(paths.textDecoder);
    constexpr int threads = 8;

    // Two encoder outputs shared between the threads, so the memo is asked for both at once.
    const auto features = parlo::testing::inputFeatures(m.dimensions.nMels, 3000);
    MultiArray shifted = features.clone();
    for (auto& value : shifted.mutableData<Half>()) value = Half(value.toFloat() * 0.5f);
    const std::vector<FeatureProvider> inputs{{{"melspectrogram_features", features}},
                                              {{"melspectrogram_features", shifted}}};
    std::vector<MultiArray> sequentialEncoded;
    for (const auto& input : inputs)
        sequentialEncoded.push_back(*encoder->predict(input).featureValue("encoder_output_embeds"));

    std::vector<MultiArray> concurrentEncoded(threads, MultiArray({1}, DataType::float16));
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                concurrentEncoded[std::size_t(t)] =
                    *encoder->predict(inputs[std::size_t(t % 2)]).featureValue("encoder_output_embeds");
            });
        }
    }
    for (int t = 0; t < threads; ++t) {
        const auto& expected = sequentialEncoded[std::size_t(t % 2)];
        ASSERT_EQ(0,
                  std::memcmp(concurrentEncoded[std::size_t(t)].rawData(), expected.rawData(), expected.byteCount()));
    }

    std::vector<std::vector<MultiArray>> sequential, concurrent(threads);
    for (int t = 0; t < threads; ++t)
        sequential.push_back(decode(*decoder, sequentialEncoded[std::size_t(t % 2)], 400 + t));
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                concurrent[std::size_t(t)] = decode(*decoder, sequentialEncoded[std::size_t(t % 2)], 400 + t);
            });
        }
    }
    for (int t = 0; t < threads; ++t) {
        for (std::size_t step = 0; step < sequential[std::size_t(t)].size(); ++step) {
            const auto& a = sequential[std::size_t(t)][step];
            const auto& b = concurrent[std::size_t(t)][step];
            EXPECT_EQ(0, std::memcmp(a.rawData(), b.rawData(), a.byteCount())) << "thread " << t << " step " << step;
        }
    }
    // Different tokens give different logits, so the equality above is not one shared result.
    EXPECT_NE(0, std::memcmp(sequential[0].back().rawData(), sequential[1].back().rawData(),
                             sequential[0].back().byteCount()));
}

// A result is the same bit for bit however many threads computed it: products, attention and norms split
// their work only where no output's order of summation changes. Runs with PARLO_THREADS=8 (the test
// program's ctest environment), so the pool has eight slots on any machine. The counts run in turn, one
// count's scratch serving the next, and the first again after the last.
TEST(WhisperConcurrencyTest, EveryThreadCountComputesTheSameBits) {
    parlo::testing::TestFolder folder;
    const auto& m = parlo::testing::whisperTestModels().front();
    const auto paths = writeModels(folder, m);
    const auto encoder = Model::load(paths.audioEncoder);
    const auto decoder = Model::load(paths.textDecoder);
    const FeatureProvider input{
        {"melspectrogram_features", parlo::testing::inputFeatures(m.dimensions.nMels, 2 * m.dimensions.nAudioCtx)}};
    struct Run {
        std::size_t threads;
        MultiArray encoded;
        std::vector<MultiArray> logits;
    };
    std::vector<Run> runs;
    for (const std::size_t threads : {1, 2, 3, 8, 1}) {
        const ThreadPool::Limit limit(threads);
        auto encoded = *encoder->predict(input).featureValue("encoder_output_embeds");
        // A fresh array each time, so the decoder computes its cross-attention again rather than recalling it.
        auto logits = decode(*decoder, encoded.clone(), 400);
        runs.push_back({std::min(threads, ThreadPool::shared().slotCount()), std::move(encoded), std::move(logits)});
    }
    const auto& first = runs.front();
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(run.threads) + " threads against 1");
        ASSERT_EQ(0, std::memcmp(run.encoded.rawData(), first.encoded.rawData(), first.encoded.byteCount()));
        for (std::size_t step = 0; step < first.logits.size(); ++step) {
            EXPECT_EQ(0, std::memcmp(run.logits[step].rawData(), first.logits[step].rawData(),
                                     first.logits[step].byteCount()))
                << "step " << step;
        }
    }
}

// Predictions running at the same time, each with its own thread count (the model's, the prediction's,
// the calling thread's limit), each keep to theirs; no count leaves the pool's default.
TEST(WhisperConcurrencyTest, EachModelAndPredictionKeepsToItsOwnThreadCount) {
    const std::size_t slots = ThreadPool::shared().slotCount();
    if (slots < 2) GTEST_SKIP() << "the shared pool has a single thread";
    parlo::testing::TestFolder folder;
    const auto& m = parlo::testing::whisperTestModels().front();
    const auto urls = writeModels(folder, m);
    const auto free = Model::load(urls.audioEncoder);
    const auto one = Model::load(urls.audioEncoder, ComputeUnits::all, 1);
    const auto two = Model::load(urls.audioEncoder, ComputeUnits::all, 2);
    ASSERT_EQ(one->threads(), 1u);
    ASSERT_EQ(free->threads(), std::nullopt);
    const FeatureProvider input{
        {"melspectrogram_features", parlo::testing::inputFeatures(m.dimensions.nMels, 2 * m.dimensions.nAudioCtx)}};
    const struct {
        const char* name;
        const Model& model;
        std::optional<std::size_t> prediction, caller;
        std::size_t threads;
        bool upTo = false;  // a job may have had fewer pieces than the count: at least two then
    } cases[] = {
        {"the model's: one", *one, std::nullopt, std::nullopt, 1},
        {"the model's: two", *two, std::nullopt, std::nullopt, 2},
        {"the prediction's: one", *free, 1, std::nullopt, 1},
        {"the prediction's: two", *free, 2, std::nullopt, 2},
        {"the prediction's below the model's", *two, 1, std::nullopt, 1},
        {"the model's below the prediction's", *one, 2, std::nullopt, 1},
        {"the caller's limit", *free, std::nullopt, 1, 1},
        {"the caller's limit below the model's", *two, std::nullopt, 1, 1},
        {"the default", *free, std::nullopt, std::nullopt, ThreadPool::shared().defaultThreads(), true},
    };
    struct Seen {
        std::size_t jobs = 0, allowed = 0, used = 0;
    };
    std::vector<Seen> seen(std::size(cases));
    {
        std::vector<std::jthread> callers;
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            callers.emplace_back([&, c] {
                const ThreadPool::Limit limit(cases[c].caller);
                ThreadPool::Tally tally;
                for (int round = 0; round < 3; ++round) cases[c].model.predict(input, {.threads = cases[c].prediction});
                seen[c] = {tally.jobs(), tally.mostAllowed(), tally.mostUsed()};
            });
        }
    }
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const std::size_t threads = std::min(cases[c].threads, slots);
        EXPECT_GT(seen[c].jobs, 0u);
        if (cases[c].upTo) {
            EXPECT_LE(seen[c].allowed, threads);
            EXPECT_GE(seen[c].allowed, std::min<std::size_t>(threads, 2));
        } else {
            EXPECT_EQ(seen[c].allowed, threads);
        }
        EXPECT_LE(seen[c].used, threads);
    }
}

}  // namespace
}  // namespace platform::ml
