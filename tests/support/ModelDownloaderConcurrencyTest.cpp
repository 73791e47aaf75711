/*
 * Starts four threads that resolve one model through a shared downloader, then checks that they
 * got the same path and that the model there loads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ml/Model.h"
#include "support/ModelDownloader.h"
#include "tests/support/ModelHubFixture.h"

namespace ferrox::testing {
namespace {

class ModelDownloaderConcurrencyTest : public ModelHubFixture {};

TEST_F(ModelDownloaderConcurrencyTest, ThreadsResolveOneModelThroughOneDownloader) {
    ModelDownloader subject(config(), defaultHubClientFactory());
    constexpr int threads = 4;
    // Sized in advance, so each thread writes to its own element and no lock is needed.
    std::vector<std::filesystem::path> resolved(threads);
    {
        // jthread joins on destruction, so leaving this block waits for the workers before the
        // results are read.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                // An exception that escaped a thread would terminate the process.
                try {
                    resolved[i] = subject.resolveModel(modelName, info, std::nullopt, std::nullopt, true, {});
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            });
        }
    }
    const auto expected = info.modelFolder(repoFolder()) / "MelSpectrogram.mlmodelc";
    for (const auto& path : resolved) EXPECT_EQ(path, expected);
    EXPECT_EQ(platform::ml::Model::load(expected)->config().dimensions.at("n_mels"), 80);
}

}  // namespace
}  // namespace ferrox::testing
