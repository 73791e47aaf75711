/*
 * Checks that one loaded model can serve several threads at once. It predicts eight different
 * tones one after another, repeats them on eight threads that share the model, and requires the
 * same bytes for each tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ml/Model.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace platform::ml {
namespace {

FeatureProvider toneInput(double frequency) {
    // 480000 samples at 16 kHz are the 30 seconds of audio the model takes.
    MultiArray audio({480000}, DataType::float32);
    auto samples = audio.mutableData<float>();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * frequency * double(i) / 16000.0));
    }
    return {{"audio", audio}};
}

TEST(ModelConcurrencyTest, ConcurrentPredictionsOnOneModelMatchSequentialOnes) {
    parlo::testing::TestFolder folder;
    const auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    constexpr int threads = 8;
    std::vector<FeatureProvider> inputs;
    std::vector<MultiArray> sequential;
    for (int t = 0; t < threads; ++t) {
        // The tones run from 200 Hz to 200 + 350 * 7 = 2650 Hz.
        inputs.push_back(toneInput(200.0 + 350.0 * t));
        sequential.push_back(*model->predict(inputs.back()).featureValue("melspectrogram_features"));
    }
    // Sized before the threads start, so each one assigns to its own element and no lock is
    // needed.
    std::vector<FeatureProvider> concurrent(threads);
    {
        // The jthreads join when this vector goes out of scope, so the inner block must end before
        // the results are read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // The index is captured by value because the loop goes on changing t while the threads
            // run.
            workers.emplace_back([&, t] { concurrent[std::size_t(t)] = model->predict(inputs[std::size_t(t)]); });
        }
    }
    for (int t = 0; t < threads; ++t) {
        const MultiArray* output = concurrent[std::size_t(t)].featureValue("melspectrogram_features");
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(0, std::memcmp(output->rawData(), sequential[std::size_t(t)].rawData(), output->byteCount())) << t;
    }
    // The inputs differ, so equal outputs cannot come from one shared result.
    EXPECT_NE(0, std::memcmp(sequential[0].rawData(), sequential[1].rawData(), sequential[0].byteCount()));
}

}  // namespace
}  // namespace platform::ml
