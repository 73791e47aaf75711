/*
 * Checks, through a loader that records its calls, that the two-argument load arrives at the
 * three-argument virtual with its path and units intact and prewarming off.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/MLModelLoading.h"

namespace ferrox {
namespace {

using platform::ml::ComputeUnits;

// Overriding one loadModel hides the base's other overload, so the using declaration is what lets
// the two-argument call compile on this type. Load calls are stored in order, which lets the test
// compare them by position.
class RecordingLoader : public MLModelLoading {
public:
    using MLModelLoading::loadModel;
    struct Call {
        std::filesystem::path path;
        ComputeUnits units;
        bool prewarm;
    };
    void loadModel(const std::filesystem::path& path, ComputeUnits units, bool prewarmMode) override {
        calls.push_back({path, units, prewarmMode});
    }
    void unloadModel() override { ++unloads; }

    std::vector<Call> calls;
    int unloads = 0;
};

TEST(MLModelLoadingTest, ThePlainLoadIsANonPrewarmLoad) {
    RecordingLoader loader;
    loader.loadModel("/models/MelSpectrogram.mlmodelc", ComputeUnits::cpuAndGPU);
    loader.loadModel("/models/TextDecoder.mlmodelc", ComputeUnits::cpuOnly, true);
    ASSERT_EQ(loader.calls.size(), 2u);
    EXPECT_EQ(loader.calls[0].path, "/models/MelSpectrogram.mlmodelc");
    EXPECT_EQ(loader.calls[0].units, ComputeUnits::cpuAndGPU);
    EXPECT_FALSE(loader.calls[0].prewarm);
    EXPECT_TRUE(loader.calls[1].prewarm);
}

}  // namespace
}  // namespace ferrox
