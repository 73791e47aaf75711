#include <gtest/gtest.h>

#include "support/Rounding.h"

namespace ferrox {
namespace {

TEST(RoundingTest, RoundedWorksInSinglePrecision) {
    struct Case {
        float value;
        int places;
        float expected;
    };
    const Case cases[] = {
        // clang-format off
        {0.125f, 2, 0.13f}, {-0.125f, 2, -0.13f}, {3.14159f, 0, 3.0f}, {0.7f, 3, 0.7f},
        {2.5f, 0, 3.0f},    {-2.5f, 0, -3.0f},    {123.456f, -1, 120.0f},
        // clang-format on
        // 1.005f * 100 is 100.5 in single precision (100.4999... in double), so it rounds up.
        {1.005f, 2, 1.01f},
    };
    for (const auto& c : cases) {
        // Exact float equality: the result is the nearest single-precision value, not a double.
        EXPECT_EQ(rounded(c.value, c.places), c.expected) << c.value << " to " << c.places;
    }
}

}  // namespace
}  // namespace ferrox
