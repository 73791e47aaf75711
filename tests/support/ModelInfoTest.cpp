/*
 * Checks how a model's name, version and variant turn into a glob, a folder and printed text, and
 * how the folder above the model's family is recovered from a longer path. Both tests are tables
 * of plain strings and create nothing on disk.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "support/ModelInfo.h"

namespace ferrox {
namespace {

using platform::ml::ComputeUnits;
using Level = std::optional<std::string>;

TEST(ModelInfoTest, PatternDescriptionsAndUrlFollowThePresentLevels) {
    struct Case {
        Level version;
        Level variant;
        ComputeUnits units;
        std::string pattern;
        std::string description;
        std::string debugDescription;
        std::string path;
    };
    const Case cases[] = {
        {"v2", "f16", ComputeUnits::cpuOnly, "tiny/v2/f16/*", "tiny/v2/f16",
         "ModelInfo(name: tiny, version: v2, variant: f16, computeUnit: cpuOnly)", "/m/tiny/v2/f16"},
        // An absent level stays a "*" level in the glob but is dropped from the folder.
        {std::nullopt, std::nullopt, ComputeUnits::all, "tiny/*/*/*", "tiny",
         "ModelInfo(name: tiny, version: nil, variant: nil, computeUnit: all)", "/m/tiny"},
        {std::nullopt, "f16", ComputeUnits::cpuAndGPU, "tiny/*/f16/*", "tiny/f16",
         "ModelInfo(name: tiny, version: nil, variant: f16, computeUnit: cpuAndGPU)", "/m/tiny/f16"},
        {"v2", std::nullopt, ComputeUnits::cpuAndNeuralEngine, "tiny/v2/*/*", "tiny/v2",
         "ModelInfo(name: tiny, version: v2, variant: nil, computeUnit: cpuAndNeuralEngine)", "/m/tiny/v2"},
        {"v2", "f16", static_cast<ComputeUnits>(7), "tiny/v2/f16/*", "tiny/v2/f16",
         "ModelInfo(name: tiny, version: v2, variant: f16, computeUnit: unknown)", "/m/tiny/v2/f16"},
    };
    for (const auto& c : cases) {
        // The constructor takes version and variant before the name, unlike the order of the
        // levels in a path.
        const ModelInfo info(c.version, c.variant, "tiny", c.units);
        SCOPED_TRACE(c.debugDescription);
        EXPECT_EQ(info.downloadPattern(), c.pattern);
        EXPECT_EQ(info.description(), c.description);
        EXPECT_EQ(info.debugDescription(), c.debugDescription);
        EXPECT_EQ(info.modelFolder("/m").string(), c.path);
        // Streaming must give the short description, not the debug one.
        std::ostringstream streamed;
        streamed << info;
        EXPECT_EQ(streamed.str(), c.description);
    }
}

TEST(ModelInfoTest, FindBaseFolderWalksUpToTheFolderHoldingTheFamily) {
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    // The match is on a whole path level and may be the last one, with or without a trailing
    // slash. A bare "tiny" has no folder above it and gives nothing, while "/tiny/v2" gives the
    // root. Relative paths stay relative.
    const Case cases[] = {
        {"/data/models/tiny/v2/f16/AudioEncoder.mlmodelc", "/data/models"},
        {"/data/models/tiny/v2/f16/AudioEncoder.mlmodelc/", "/data/models"},
        {"/data/models/tiny", "/data/models"},
        {"/tiny/v2", "/"},
        // The nearest folder of that name wins.
        {"/tiny/cache/tiny/v2", "/tiny/cache"},
        {"/data/models/small/v2/f16/AudioEncoder.mlmodelc", std::nullopt},
        {"/", std::nullopt},
        {"tiny", std::nullopt},
        {"base/tiny/v2", "base"},
    };
    // Only the name matters to the search: /data/models/tiny is found without v2 or f16, and the
    // path under small is not, though it has both.
    const ModelInfo info("v2", "f16", "tiny", ComputeUnits::all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = info.findBaseFolder(c.path);
        // Stops here on a mismatch, so the expected value can be dereferenced below.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->string(), *c.expected);
        }
    }
}

}  // namespace
}  // namespace ferrox
