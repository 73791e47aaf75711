/*
 * Checks the two texts for each compute unit setting, the identifier-like description and the name
 * meant for display, against a table.
 */
#include <gtest/gtest.h>

#include "support/ComputeUnitNames.h"

namespace ferrox {
namespace {

using platform::ml::ComputeUnits;

TEST(ComputeUnitNamesTest, ComputeUnitNames) {
    struct Case {
        ComputeUnits units;
        const char* description;
        const char* displayName;
    };
    // The last two rows cast plain numbers to the enum, so both functions also need an answer for
    // values outside the named settings, instead of running past their last case.
    const Case cases[] = {
        {ComputeUnits::cpuOnly, "cpuOnly", "CPU"},
        {ComputeUnits::cpuAndGPU, "cpuAndGPU", "GPU"},
        {ComputeUnits::all, "all", "All"},
        {ComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine", "Neural Engine"},
        {static_cast<ComputeUnits>(4), "unknown", "Unknown"},
        {static_cast<ComputeUnits>(-1), "unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.units), c.description);
        EXPECT_EQ(displayName(c.units), c.displayName);
    }
}

}  // namespace
}  // namespace ferrox
