#include <gtest/gtest.h>

#include <cstring>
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
    for (const auto& input : inputs) sequentialEncoded.push_back(*encoder->predict(input).featureValue("encoder_output_embeds"));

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
        ASSERT_EQ(0, std::memcmp(concurrentEncoded[std::size_t(t)].rawData(), expected.rawData(), expected.byteCount()));
    }

    std::vector<std::vector<MultiArray>> sequential, concurrent(threads);
    for (int t = 0; t < threads; ++t) sequential.push_back(decode(*decoder, sequentialEncoded[std::size_t(t % 2)], 400 + t));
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

// Scratch made while the pool was limited to one thread serves every thread once the limit is lifted.
TEST(WhisperConcurrencyTest, ALimitLiftedAfterTheFirstPredictionStillComputesTheSame) {
    parlo::testing::TestFolder folder;
    const auto& m = parlo::testing::whisperTestModels().front();
    const auto paths = writeModels(folder, m);
    const auto encoder = Model::load(paths.audioEncoder);
    const FeatureProvider input{
        {"melspectrogram_features", parlo::testing::inputFeatures(m.dimensions.nMels, 2 * m.dimensions.nAudioCtx)}};
    ThreadPool& pool = ThreadPool::shared();
    pool.limitConcurrency(1);
    const auto limited = parlo::testing::floats(*encoder->predict(input).featureValue("encoder_output_embeds"));
    pool.limitConcurrency(pool.slotCount());
    const auto full = parlo::testing::floats(*encoder->predict(input).featureValue("encoder_output_embeds"));
    ASSERT_EQ(limited.size(), full.size());
    // The products are cut differently for one thread and for many: a float16 step at most apart.
    for (std::size_t i = 0; i < full.size(); ++i) ASSERT_NEAR(limited[i], full[i], 8 * 0x1p-10) << "element " << i;
}

}  // namespace
}  // namespace platform::ml
