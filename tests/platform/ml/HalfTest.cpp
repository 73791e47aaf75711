/*
 * Checks the conversions between 16-bit and 32-bit floats, holding the bulk functions to the
 * scalar ones. One test goes through all 65536 bit patterns, one pins the rounding at chosen
 * values, and one varies the array length to reach the leftovers of a vector loop.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/ml/Half.h"

namespace platform::ml {
namespace {

// NaN has all five exponent bits set and a fraction other than zero; the sign is ignored. So
// 0x7E00 and 0xFE00 are NaN, while 0x7C00 is infinity and is not.
bool isNaNBits(std::uint16_t bits) { return (bits & 0x7C00u) == 0x7C00u && (bits & 0x3FFu) != 0; }

TEST(HalfTest, EveryBitPatternRoundTripsThroughFloatOnBothPaths) {
    std::vector<Half> all(65536);
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 and never reach
    // 65536.
    for (std::uint32_t b = 0; b < 65536; ++b) all[b] = Half::fromBits(static_cast<std::uint16_t>(b));
    std::vector<float> bulkFloats(all.size()), scalarFloats(all.size());
    halfToFloat(all, bulkFloats);
    halfToFloatScalar(all, scalarFloats);
    std::vector<Half> bulkBack(all.size()), scalarBack(all.size());
    floatToHalf(bulkFloats, bulkBack);
    floatToHalfScalar(scalarFloats, scalarBack);
    for (std::uint32_t b = 0; b < 65536; ++b) {
        // For NaN only the class has to survive: the two paths may give different payload bits, so
        // the exact comparisons below are skipped.
        if (isNaNBits(static_cast<std::uint16_t>(b))) {
            EXPECT_TRUE(std::isnan(bulkFloats[b]) && std::isnan(scalarFloats[b])) << b;
            EXPECT_TRUE(isNaNBits(bulkBack[b].bits) && isNaNBits(scalarBack[b].bits)) << b;
            continue;
        }
        // Bits are compared because -0.0f == 0.0f holds for floats and would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(bulkFloats[b]), std::bit_cast<std::uint32_t>(scalarFloats[b])) << b;
        ASSERT_EQ(bulkBack[b].bits, b);
        ASSERT_EQ(scalarBack[b].bits, b);
    }
}

TEST(HalfTest, RoundsToNearestEvenAndSaturatesToInfinity) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // -10000 is exact in half precision: 2^13 * (1 + 226/1024) gives the sign bit, exponent 13 +
    // 15 = 28 and fraction 0xE2, together 0xF0E2.
    const Case cases[] = {
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-10000.0f, 0xF0E2},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7BFF},             // largest finite half
        {65519.99f, 0x7BFF},            // just under the halfway point to infinity
        {65520.0f, 0x7C00},             // halfway: ties to even, which is infinity
        {1.0f + 0x1p-11f, 0x3C00},      // halfway between 1 and the next half: to even (1)
        {1.0f + 3 * 0x1p-11f, 0x3C02},  // halfway between 0x3C01 and 0x3C02: to even
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
        {0x1p-24f, 0x0001},             // smallest subnormal
        {0x1p-25f, 0x0000},             // half of it: ties to even (zero)
        {0x1p-25f * 3.0f, 0x0002},      // 1.5 subnormal steps: to even (2)
        {0x1p-14f, 0x0400},             // smallest normal
        {0x1p-14f - 0x1p-25f, 0x0400},  // halfway below it rounds up into the normals
        {1e-9f, 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Half(c.value).bits, c.bits) << c.value;
        Half bulk;
        // Spans of one element send the same value through the bulk function, which must round as
        // the constructor does.
        floatToHalf(std::span<const float>(&c.value, 1), std::span<Half>(&bulk, 1));
        EXPECT_EQ(bulk.bits, c.bits) << c.value;
    }
    EXPECT_EQ(Half::negativeInfinity().bits, 0xFC00);
    EXPECT_EQ(Half::minusTenThousand().toFloat(), -10000.0f);
}

TEST(HalfTest, BulkConversionHandlesLengthsAroundTheVectorWidth) {
    // Empty, a single element, one below, at and above 8, and two eights with one left over.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u}) {
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = 0.37f * float(i) - 1.0f;
        std::vector<Half> halves(n);
        std::vector<float> back(n);
        floatToHalf(values, halves);
        halfToFloat(halves, back);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(halves[i], Half(values[i])) << n << " " << i;
            // The largest value is 0.37 * 16 - 1 = 4.92. Halves between 4 and 8 are 1/256 apart,
            // so rounding is off by at most 1/512, about 0.00195, just inside the tolerance.
            EXPECT_NEAR(back[i], values[i], 2e-3f) << n << " " << i;
        }
    }
}

}  // namespace
}  // namespace platform::ml
