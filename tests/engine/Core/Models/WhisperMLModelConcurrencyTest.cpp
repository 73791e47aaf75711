/*
 * Runs predictions on worker threads while the main thread repeatedly swaps the model they fetch
 * from a shared stage. A start counter delays the swapping until each worker has obtained a model,
 * and a flag ends the loops before the threads are joined. Failures are tallied per worker and
 * checked afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "tests/engine/Core/Models/WhisperMLModelStage.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::MultiArray;

// Four threads predict with whatever model the stage holds while the main thread unloads, reloads
// and prewarms it: every prediction that found a model finishes on it, and none sees a torn one.
TEST(WhisperMLModelConcurrencyTest, UnloadingWhilePredictingIsSafe) {
    parlo::testing::TestFolder folder;
    const auto path = tools::ml::writeMelSpectrogramModel(folder.path(), 80);
    testing::TestStage stage;
    stage.loadModel(path, ComputeUnits::cpuOnly, false);

    constexpr int kWorkers = 4;
    std::atomic<bool> running{true};
    std::atomic<int> started{0};
    // Each worker writes only its own element, so no lock is needed, and the main thread reads
    // them after the join.
    std::vector<int> predictions(kWorkers, 0);
    std::vector<int> failures(kWorkers, 0);
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                const MelSpectrogramInput input(MultiArray({480000}, DataType::float32));
                bool counted = false;
                while (running.load()) {
                    // The local handle is taken once per round and used for the whole prediction,
                    // so a later unload of the stage does not take it away.
                    const MLModel model = stage.model();
                    if (!model) {
                        std::this_thread::yield();
                        continue;
                    }
                    if (!counted) {
                        counted = true;
                        // Counted before the prediction, yet at least one is certain to follow,
                        // because the flag is tested only at the top of the loop.
                        started.fetch_add(1);
                    }
                    const MelSpectrogramOutput output(model->predict(input.featureProvider()));
                    const auto features = output.melspectrogramFeatures();
                    if (!features || features->shape() != platform::ml::Shape{1, 80, 1, 3000}) ++failures[w];
                    ++predictions[w];
                }
            });
        }
        while (started.load() < kWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int cycle = 0; cycle < 3; ++cycle) {
            stage.unloadModel();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Loading with true prewarms: the stage holds no model afterwards, so workers keep
            // yielding until the ordinary load below.
            stage.loadModel(path, ComputeUnits::cpuOnly, true);
            EXPECT_FALSE(stage.model());
            stage.loadModel(path, ComputeUnits::cpuOnly, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stage.unloadModel();
        // Needed before the scope closes. The joining threads watch only this flag and not the
        // stop request of jthread, so the join would never return.
        running.store(false);
    }
    EXPECT_EQ(stage.modelState(), ferrox::ModelState::unloaded);
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_GE(predictions[w], 1) << w;
        EXPECT_EQ(failures[w], 0) << w;
    }
}

}  // namespace
}  // namespace sonara
