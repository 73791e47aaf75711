#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/AsyncPrediction.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace ferrox {
namespace {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

FeatureProvider silence() { return {{"audio", MultiArray({480000}, DataType::float32)}}; }

TEST(AsyncPredictionConcurrencyTest, AsyncPredictionMatchesPredictAndOutlivesTheCallersModel) {
    parlo::testing::TestFolder folder;
    auto model = platform::ml::Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    const auto expected = model->predict(silence());
    std::weak_ptr<const platform::ml::Model> watch = model;
    auto pending = asyncPrediction(std::move(model), silence());
    const auto outputs = pending.get();
    const auto* got = outputs.featureValue("melspectrogram_features");
    const auto* want = expected.featureValue("melspectrogram_features");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got->rawData(), want->rawData(), want->byteCount()), 0);
    EXPECT_TRUE(watch.expired());  // the prediction held the only remaining reference, and let it go
}

std::size_t processThreads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// A window runs hundreds of predictions one after another: they share kept threads instead of each
// starting one.
TEST(AsyncPredictionConcurrencyTest, PredictionsOneAfterAnotherReuseTheirThread) {
    parlo::testing::TestFolder folder;
    std::shared_ptr<const platform::ml::Model> model =
        platform::ml::Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    asyncPrediction(model, silence()).get();
    const std::size_t before = processThreads();
    for (int i = 0; i < 20; ++i) asyncPrediction(model, silence()).get();
    EXPECT_EQ(processThreads(), before);
    // Two at once need two threads, and the second is kept as well.
    auto first = asyncPrediction(model, silence()), second = asyncPrediction(model, silence());
    first.get(), second.get();
    const std::size_t afterPair = processThreads();
    EXPECT_LE(afterPair, before + 1);
    for (int i = 0; i < 10; ++i) asyncPrediction(model, silence()).get();
    EXPECT_EQ(processThreads(), afterPair);
}

TEST(AsyncPredictionConcurrencyTest, PredictionErrorsPassThroughUnchanged) {
    parlo::testing::TestFolder folder;
    std::shared_ptr<const platform::ml::Model> model =
        platform::ml::Model::load(tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    std::string direct;
    try {
        model->predict({});
    } catch (const platform::ml::PredictionError& error) {
        direct = error.what();
    }
    ASSERT_FALSE(direct.empty());
    auto pending = asyncPrediction(model, {});
    try {
        pending.get();
        ADD_FAILURE() << "the missing input was accepted";
    } catch (const platform::ml::PredictionError& error) {
        EXPECT_EQ(error.what(), direct);
    }
}

}  // namespace
}  // namespace ferrox
