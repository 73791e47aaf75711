/*
 * Checks the helpers that create, index and fill multi-dimensional arrays, mostly through tables
 * of cases. Contents are usually read back through one function that widens the elements to
 * double, so a plain list can state the expected result for different element types. Refusals get
 * as much attention as results: a wrong shape, range, index or element type must raise the right
 * kind of error, and a refused fill must leave the array as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/MLMultiArray.h"

namespace ferrox {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::MultiArrayError;
using platform::ml::Shape;

// Every element as a double, whatever the element type.
std::vector<double> elements(const MultiArray& array) {
    std::vector<double> values;
    // Half, float and int32 values all fit a double exactly, so callers can compare the result
    // with ==, infinities included.
    switch (array.dataType()) {
        case DataType::float16:
            for (auto v : array.data<Half>()) values.push_back(v.toFloat());
            break;
        case DataType::float32:
            for (auto v : array.data<float>()) values.push_back(v);
            break;
        case DataType::int32:
            for (auto v : array.data<std::int32_t>()) values.push_back(v);
            break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return values;
}

TEST(MLMultiArrayTest, CreationFillsOnlyWithAValueOfTheElementType) {
    struct Case {
        Shape shape;
        DataType type;
        InitialValue initial;
        double expected;
    };
    // A start value of another type is neither converted nor refused: the array is made and its
    // elements are zero. The float 2.5f fills a float32 array with 2.5, while the double 2.5
    // leaves it at 0, and a 64-bit -3 does the same to an int32 array.
    const Case cases[] = {
        {{1, 4, 1, 6}, DataType::float16, Half::minusTenThousand(), -10000.0},
        {{1, 8}, DataType::float16, Half::zero(), 0.0},
        {{1, 8}, DataType::float16, std::int64_t{7}, 0.0},  // an integer never fills a half array
        {{1, 8}, DataType::float16, 7.0f, 0.0},
        {{2, 3}, DataType::float32, 2.5f, 2.5},
        {{2, 3}, DataType::float32, 2.5, 0.0},  // a double is not a single-precision value
        {{5}, DataType::int32, std::int32_t{-3}, -3.0},
        {{5}, DataType::int32, std::int64_t{-3}, 0.0},
    };
    for (const auto& c : cases) {
        const auto array = MLMultiArray::make(c.shape, c.type, c.initial);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.dataType(), c.type);
        for (double value : elements(array)) ASSERT_EQ(value, c.expected) << platform::ml::describe(c.shape);
    }
}

TEST(MLMultiArrayTest, HalfArraysNeedAPixelBuffer) {
    // The last dimension gives the width, 6, and the product of the others gives the height, 1 * 4
    // * 1 = 4. A single dimension leaves nothing to multiply, so the height is 1.
    const auto buffer = MLMultiArray::pixelBuffer(Shape{1, 4, 1, 6});
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->width, 6);
    EXPECT_EQ(buffer->height, 4);
    EXPECT_EQ(MLMultiArray::pixelBuffer(Shape{51865})->height, 1);
    for (const Shape& shape : {Shape{}, Shape{0, 4}, Shape{4, 0}}) {
        EXPECT_FALSE(MLMultiArray::pixelBuffer(shape).has_value()) << platform::ml::describe(shape);
    }
    try {
        // For half arrays an empty shape already fails at the pixel buffer, so the creation error
        // is raised. The float32 and int32 arrays below report their bad shapes as
        // MultiArrayError.
        MLMultiArray::make({}, DataType::float16, Half::zero());
        ADD_FAILURE() << "an empty half shape was accepted";
    } catch (const MLMultiArrayCreationError& error) {
        EXPECT_STREQ(error.what(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
        EXPECT_EQ(error.errorDescription(), error.what());
        EXPECT_EQ(error, MLMultiArrayCreationError(MLMultiArrayCreationError::Kind::pixelBufferFailed));
    }
    EXPECT_THROW(MLMultiArray::make({}, DataType::float32, 0.0f), MultiArrayError);
    EXPECT_THROW(MLMultiArray::make({-2}, DataType::int32, std::int32_t{0}), MultiArrayError);
}

TEST(MLMultiArrayTest, IntegerArraysFromValues) {
    struct Case {
        std::vector<std::int64_t> values;
        std::int64_t dims;
        Shape shape;
    };
    // The values go into the last dimension and the leading ones have length 1, so two values in
    // three dimensions give {1, 1, 2}. An empty list gives a last dimension of 0. Both ends of the
    // int32 range are accepted.
    const Case cases[] = {
        {{5, 7}, 3, {1, 1, 2}}, {{5, 7}, 1, {2}}, {{50258}, 1, {1}}, {{-2147483648ll, 2147483647ll}, 2, {1, 2}},
        {{}, 2, {1, 0}},
    };
    for (const auto& c : cases) {
        const auto array = MLMultiArray::from(c.values, c.dims);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.dataType(), DataType::int32);
        const auto stored = array.data<std::int32_t>();
        EXPECT_EQ(std::vector<std::int64_t>(stored.begin(), stored.end()), c.values);
    }
    // With no dimensions there is no last one to hold the values. The two calls after this go one
    // past each end of the int32 range and must throw rather than wrap around.
    EXPECT_THROW(MLMultiArray::from(std::vector<std::int64_t>{1}, 0), MultiArrayError);
    EXPECT_THROW(MLMultiArray::from(std::vector<std::int64_t>{2147483648ll}, 1), MultiArrayError);
    EXPECT_THROW(MLMultiArray::from(std::vector<std::int64_t>{-2147483649ll}, 1), MultiArrayError);
}

TEST(MLMultiArrayTest, LinearOffsetsPairIndexesWithStrides) {
    const MultiArray array({2, 3, 4}, DataType::float32);
    struct Case {
        std::vector<std::int64_t> index;
        std::optional<std::vector<std::int64_t>> strides;
        std::int64_t expected;
    };
    // The offset is the sum of index times stride. Shape {2, 3, 4} has strides 12, 4 and 1, so {1,
    // 2, 3} gives 12 + 8 + 3 = 23 and {1, 2} gives 20. Pairing starts at the front and ends with
    // the shorter list, so a lone stride uses just the first index. Index 5 exceeds the last
    // dimension and is still accepted: positions are not checked against the shape.
    const Case cases[] = {
        {{0, 0, 5}, std::vector<std::int64_t>{100, 100, 1}, 5},
        {{0, 0, 5}, std::vector<std::int64_t>{2}, 0},
        {{1, 2, 3}, std::nullopt, 12 + 8 + 3},
        {{1, 2}, std::nullopt, 20},
        {{}, std::nullopt, 0},
        {{1, 1, 1, 1}, std::vector<std::int64_t>{1, 10, 100, 1000}, 1111},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MLMultiArray::linearOffset(array, c.index, c.strides), c.expected);
    }
    // 2^62 * 4 is 2^64, more than a signed 64-bit offset can hold, so it must be refused rather
    // than wrap to 0.
    EXPECT_THROW(MLMultiArray::linearOffset(array, std::vector<std::int64_t>{1ll << 62}, std::vector<std::int64_t>{4}),
                 MultiArrayError);
}

TEST(MLMultiArrayTest, FillLastDimensionWritesOnlyTheRange) {
    struct Case {
        std::int64_t begin, end;
        std::vector<double> expected;
    };
    // This holds negative infinity, the value the fills below write.
    const double inf = -std::numeric_limits<double>::infinity();
    // The end is exclusive: 1 to 3 writes elements 1 and 2, and 3 to 3 writes nothing.
    const Case cases[] = {
        {1, 3, {0, inf, inf, 0, 0}},
        {3, 3, {0, 0, 0, 0, 0}},
        {0, 5, {inf, inf, inf, inf, inf}},
    };
    for (const auto& c : cases) {
        auto logits = MLMultiArray::make({1, 1, 5}, DataType::float16, Half::zero());
        MLMultiArray::fillLastDimension(logits, c.begin, c.end, Half::negativeInfinity());
        EXPECT_EQ(elements(logits), c.expected) << c.begin << "..<" << c.end;
    }
    auto logits = MLMultiArray::make({1, 1, 5}, DataType::float16, Half::zero());
    // Refused in turn: an end beyond the length of 5, a negative begin, and an end before the
    // begin.
    for (auto [begin, end] : {std::pair{4, 6}, std::pair{-1, 2}, std::pair{3, 2}}) {
        EXPECT_THROW(MLMultiArray::fillLastDimension(logits, begin, end, Half::zero()), MultiArrayError);
    }
    // A range in the last dimension names one run of elements only if the dimensions before it are
    // 1; here there are two rows.
    auto wide = MLMultiArray::make({1, 2, 5}, DataType::float16, Half::zero());
    EXPECT_THROW(MLMultiArray::fillLastDimension(wide, 0, 1, Half::zero()), MultiArrayError);
    auto floats = MLMultiArray::make({1, 1, 5}, DataType::float32, 0.0f);
    EXPECT_THROW(MLMultiArray::fillLastDimension(floats, 0, 1, Half::zero()), MultiArrayError);
}

TEST(MLMultiArrayTest, FillWritesAtEveryIndexOrRefusesWithoutWriting) {
    auto logits = MLMultiArray::make({1, 1, 6}, DataType::float16, Half(1.0f));
    MLMultiArray::fill(logits, {{0, 0, 1}, {0, 0, 4}}, Half::negativeInfinity());
    const double inf = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(elements(logits), (std::vector<double>{1, inf, 1, 1, inf, 1}));

    // A fill with no indexes counts as no write, so the version stays the same.
    const auto version = logits.version();
    MLMultiArray::fill(logits, {}, Half::zero());
    EXPECT_EQ(logits.version(), version);

    struct Case {
        const char* what;
        std::vector<std::vector<std::int64_t>> indexes;
    };
    // The first row begins with a valid index. Writing while checking would set element 2 to zero
    // before the bad index was met, and the comparison at the end would show it. Each index must
    // also have as many positions as the array has dimensions.
    const Case refused[] = {
        {"past the end", {{0, 0, 2}, {0, 0, 6}}},
        {"negative", {{0, 0, -1}}},
        {"too few positions", {{0, 2}}},
        {"too many positions", {{0, 0, 0, 0}}},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(MLMultiArray::fill(logits, c.indexes, Half::zero()), MultiArrayError) << c.what;
    }
    // The indexes are valid here; it is the float value that does not match the half elements.
    EXPECT_THROW(MLMultiArray::fill(logits, {{0, 0, 0}}, 0.0f), MultiArrayError);
    EXPECT_EQ(elements(logits), (std::vector<double>{1, inf, 1, 1, inf, 1}));  // nothing was written
}

}  // namespace
}  // namespace ferrox
