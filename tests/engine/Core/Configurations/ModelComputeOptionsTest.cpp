/*
 * Checks which compute units each model gets when none are given, and that the audio encoder's
 * choice depends on the system version.
 */
#include <gtest/gtest.h>

#include "engine/Core/Configurations/ModelComputeOptions.h"

namespace sonara {
namespace {

TEST(ModelComputeOptionsTest, EncoderUnitsFollowTheSystemVersionWhenNotGiven) {
    const ModelComputeOptions defaults;
    EXPECT_EQ(defaults.melCompute, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(defaults.audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.textDecoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.prefillCompute, MLComputeUnits::cpuOnly);

    struct Case {
        OperatingSystemVersion version;
        MLComputeUnits expected;
    };
    // The major version decides: 14 and 15 get the Neural Engine, 12 and 13 the GPU. Passing the
    // version in lets both outcomes be tested on one machine.
    const Case cases[] = {
        {{14, 0}, MLComputeUnits::cpuAndNeuralEngine},
        {{15, 2}, MLComputeUnits::cpuAndNeuralEngine},
        {{13, 6}, MLComputeUnits::cpuAndGPU},
        {{12, 0}, MLComputeUnits::cpuAndGPU},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultAudioEncoderCompute(c.version), c.expected) << c.version.majorVersion;
    }

    // Setting one field must leave the others at their defaults.
    const ModelComputeOptions given{.audioEncoderCompute = MLComputeUnits::cpuOnly};
    EXPECT_EQ(given.audioEncoderCompute, MLComputeUnits::cpuOnly);
    EXPECT_EQ(given.melCompute, MLComputeUnits::cpuAndGPU);
    // The number is pinned too, so reordering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(MLComputeUnits::cpuAndNeuralEngine), 3);
}

}  // namespace
}  // namespace sonara
