#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/Core/Configurations/ModelComputeOptions.h"
#include "engine/Core/Models/ModelVariant.h"

namespace sonara {
namespace {

TEST(ModelVariantTest, CasesDescribeThemselves) {
    struct Case {
        ModelVariant variant;
        const char* text;
        bool multilingual;
    };
    const Case cases[] = {
        {ModelVariant::tiny, "tiny", true},         {ModelVariant::tinyEn, "tiny.en", false},
        {ModelVariant::base, "base", true},         {ModelVariant::baseEn, "base.en", false},
        {ModelVariant::small, "small", true},       {ModelVariant::smallEn, "small.en", false},
        {ModelVariant::medium, "medium", true},     {ModelVariant::mediumEn, "medium.en", false},
        {ModelVariant::large, "large", true},       {ModelVariant::largev2, "large-v2", true},
        {ModelVariant::largev3, "large-v3", true},
    };
    ASSERT_EQ(allCases<ModelVariant>.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allCases<ModelVariant>[i], c.variant);
        EXPECT_EQ(description(c.variant), c.text);
        EXPECT_EQ(isMultilingual(c.variant), c.multilingual) << c.text;
        std::ostringstream out;
        out << c.variant;
        EXPECT_EQ(out.str(), c.text);
    }
}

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
    const Case cases[] = {
        {{14, 0}, MLComputeUnits::cpuAndNeuralEngine},
        {{15, 2}, MLComputeUnits::cpuAndNeuralEngine},
        {{13, 6}, MLComputeUnits::cpuAndGPU},
        {{12, 0}, MLComputeUnits::cpuAndGPU},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultAudioEncoderCompute(c.version), c.expected) << c.version.majorVersion;
    }

    const ModelComputeOptions given{.audioEncoderCompute = MLComputeUnits::cpuOnly};
    EXPECT_EQ(given.audioEncoderCompute, MLComputeUnits::cpuOnly);
    EXPECT_EQ(given.melCompute, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(static_cast<int>(MLComputeUnits::cpuAndNeuralEngine), 3);
    EXPECT_EQ(description(MLComputeUnits::all), "all");
}

}  // namespace
}  // namespace sonara
