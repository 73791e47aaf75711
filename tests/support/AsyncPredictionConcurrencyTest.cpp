/*
 * Runs a generated model through asyncPrediction and compares it with calling predict directly:
 * same output bytes, same error text. It also pins down how the call behaves: the work is finished
 * when it returns, it obeys the thread limit set by the caller, it leaves no extra threads behind,
 * and it releases the model afterwards. The tests write the model into a test folder and load it
 * from there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/ml/ThreadPool.h"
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
    // Must come before the asynchronous call, which takes the model pointer away.
    const auto expected = model->predict(silence());
    // Watches the model without keeping it alive; a shared pointer here would stop it from ever
    // expiring.
    std::weak_ptr<const platform::ml::Model> watch = model;
    auto pending = asyncPrediction(std::move(model), silence());
    const auto outputs = pending.get();
    const auto* got = outputs.featureValue("melspectrogram_features");
    const auto* want = expected.featureValue("melspectrogram_features");
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(got, nullptr);
    // Compares raw bytes, so even a difference in the last bit of a float counts.
    EXPECT_EQ(std::memcmp(got->rawData(), want->rawData(), want->byteCount()), 0);
    EXPECT_TRUE(watch.expired());  // the prediction held the only remaining reference, and let it go
}

// Linux lists each thread of the process as one entry in this folder, so the number of entries is
// the number of threads.
std::size_t processThreads() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// A window runs hundreds of predictions one after another: each runs on the caller's thread, under its
// limit, and starts no thread of its own.
TEST(AsyncPredictionConcurrencyTest, PredictionsRunOnTheCallersThreadUnderItsLimit) {
    parlo::testing::TestFolder folder;
    std::shared_ptr<const platform::ml::Model> model = platform::ml::Model::load(
        tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    auto& pool = platform::ml::ThreadPool::shared();
    // A limit of two threads cannot be told from a limit of one if the pool has only one slot.
    if (pool.slotCount() < 2) GTEST_SKIP() << "the shared pool has a single thread";
    // Threads that start with the first prediction are already running when the count is taken, so
    // they are not blamed on the later ones.
    model->predict(silence());
    const std::size_t before = processThreads();
    for (const std::size_t threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Holds until the end of this round, so it covers the ten further predictions as well.
        const platform::ml::ThreadPool::Limit limit(threads);
        platform::ml::ThreadPool::Tally tally;
        auto pending = asyncPrediction(model, silence());
        // Waiting zero seconds only asks for the state: work still running would answer timeout,
        // and work put off until get() would answer deferred.
        EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        pending.get();
        EXPECT_GT(tally.jobs(), 0u) << "the prediction's work was started on this thread";
        EXPECT_EQ(tally.mostAllowed(), threads);
        for (int i = 0; i < 10; ++i) asyncPrediction(model, silence()).get();
    }
    EXPECT_EQ(processThreads(), before);
}

TEST(AsyncPredictionConcurrencyTest, PredictionErrorsPassThroughUnchanged) {
    parlo::testing::TestFolder folder;
    std::shared_ptr<const platform::ml::Model> model = platform::ml::Model::load(
        tools::ml::writeMelSpectrogramModel(folder.path(), 80));
    std::string direct;
    try {
        model->predict({});
    } catch (const platform::ml::PredictionError& error) {
        direct = error.what();
    }
    // If the direct call had not thrown, there would be no text to compare with, so the test ends
    // here.
    ASSERT_FALSE(direct.empty());
    auto pending = asyncPrediction(model, {});
    try {
        pending.get();
        // Reports a prediction that succeeds; otherwise the test would pass without comparing
        // anything.
        ADD_FAILURE() << "the missing input was accepted";
    } catch (const platform::ml::PredictionError& error) {
        EXPECT_EQ(error.what(), direct);
    }
}

}  // namespace
}  // namespace ferrox
