/*
 * Pins down what callers may rely on in MultiArray and Tensor: row-major strides, zeroed and
 * aligned storage, and MultiArrayError for a bad shape, type, index or count. Copies are handles
 * to one storage and share its id and version, while clone() gives separate contents under a new
 * id. Mutable access through one handle moves the version seen through another, so a reader can
 * tell that the contents may have changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/Tensor.h"

namespace platform::ml {
namespace {

TEST(MultiArrayTest, ShapeStridesAndZeroedAlignedStorage) {
    struct Case {
        Shape shape;
        DataType type;
        Shape strides;
        std::int64_t count;
    };
    // Each stride is the product of the sizes to its right. For {1, 4, 1, 6} that gives 1, then 6,
    // then 1 * 6 = 6, then 4 * 6 = 24. A zero size is valid: {3, 0, 2} has an outer stride of 0 *
    // 2 = 0 and no elements.
    const Case cases[] = {
        {{1, 4, 1, 6}, DataType::float16, {24, 6, 6, 1}, 24},
        {{480000}, DataType::float32, {1}, 480000},
        {{2, 3}, DataType::int32, {3, 1}, 6},
        {{3, 0, 2}, DataType::float32, {0, 2, 1}, 0},
    };
    for (const auto& c : cases) {
        MultiArray array(c.shape, c.type);
        EXPECT_EQ(array.strides(), c.strides);
        EXPECT_EQ(array.count(), c.count);
        EXPECT_EQ(array.byteCount(), static_cast<std::size_t>(c.count) * elementSize(c.type));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.rawData()) % MultiArray::alignment, 0u);
        const auto* bytes = static_cast<const unsigned char*>(array.rawData());
        for (std::size_t i = 0; i < array.byteCount(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    }
}

TEST(MultiArrayTest, InvalidShapesAreRefused) {
    // The last two overflow at different steps: 2^40 * 2^40 is already too large for the element
    // count, while 2^62 fits a signed 64-bit count but needs 2^64 bytes as float32.
    const Shape shapes[] = {{}, {2, -1}, {1ll << 40, 1ll << 40}, {1ll << 62}};
    for (const auto& shape : shapes) {
        EXPECT_THROW(MultiArray(shape, DataType::float32), MultiArrayError) << describe(shape);
    }
    // bfloat16 is a weight type only.
    EXPECT_THROW(MultiArray({2}, DataType::bfloat16), MultiArrayError);
}

TEST(MultiArrayTest, CopiesShareStorageAndMutableAccessMovesTheVersion) {
    MultiArray array({2, 2}, DataType::float32);
    MultiArray copy = array;
    EXPECT_TRUE(copy.sharesStorageWith(array));
    EXPECT_EQ(copy.id(), array.id());

    const auto before = array.version();
    (void)std::as_const(array).data<float>();
    EXPECT_EQ(array.version(), before);
    // The write goes through the copy and is checked through the original. Flat index 3 is element
    // {1, 1}, as 1 * 2 + 1 = 3, which the clone is asked for below.
    copy.mutableData<float>()[3] = 5.0f;
    EXPECT_NE(array.version(), before);
    EXPECT_EQ(array.data<float>()[3], 5.0f);

    const auto afterWrite = array.version();
    array.set<float>(std::vector<std::int64_t>{0, 1}, 2.0f);
    EXPECT_NE(array.version(), afterWrite);

    MultiArray clone = array.clone();
    EXPECT_FALSE(clone.sharesStorageWith(array));
    EXPECT_NE(clone.id(), array.id());
    EXPECT_EQ(clone.at<float>(std::vector<std::int64_t>{1, 1}), 5.0f);
    clone.fill(1.0f);
    EXPECT_EQ(array.at<float>(std::vector<std::int64_t>{0, 0}), 0.0f);
}

TEST(MultiArrayTest, CheckedAccessRefusesOtherTypesAndOutsideIndexes) {
    MultiArray array({1, 1, 5}, DataType::float16);
    EXPECT_THROW((void)array.data<float>(), MultiArrayError);
    EXPECT_THROW(array.fill(std::int32_t{1}), MultiArrayError);
    struct Case {
        std::vector<std::int64_t> index;
        bool valid;
    };
    // The two leading sizes are 1, so a valid index has its last entry as its offset. The refused
    // ones include too few and too many entries, not just values out of range.
    const Case cases[] = {
        {{0, 0, 4}, true},  {{0, 0, 5}, false}, {{0, 0, -1}, false},
        {{1, 0, 0}, false}, {{0, 0}, false},    {{0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_EQ(array.offset(c.index), c.index.back());
        } else {
            // Half matches the array's type, so the index alone can cause the throw.
            EXPECT_THROW(array.set(c.index, Half(1.0f)), MultiArrayError) << describe(c.index);
        }
    }
}

TEST(MultiArrayTest, WidenedReadsEveryElementTypeAndIsNaNOutside) {
    MultiArray halves({3}, DataType::float16);
    halves.mutableData<Half>()[2] = Half(-1.5f);
    MultiArray floats({2, 2}, DataType::float32);
    floats.mutableData<float>()[3] = 0.25f;
    MultiArray integers({4}, DataType::int32);
    integers.mutableData<std::int32_t>()[1] = -7;
    EXPECT_EQ(halves.widened(2), -1.5);
    EXPECT_EQ(floats.widened(3), 0.25);
    EXPECT_EQ(integers.widened(1), -7.0);
    EXPECT_EQ(integers.widened(0), 0.0);
    for (const std::int64_t outside : {std::int64_t{-1}, std::int64_t{4}}) {
        EXPECT_TRUE(std::isnan(integers.widened(outside))) << outside;
    }
}

TEST(MultiArrayTest, TensorsHoldTheirScalarsAndRefuseMismatchedCounts) {
    // 16777217 is 2^24 + 1, which a float cannot hold: a detour through float would return
    // 16777216.
    const std::vector<std::int32_t> values{3, -7, 16777217};
    const auto tensor = Tensor::make<std::int32_t>({3}, values);
    EXPECT_EQ(tensor.scalarType(), ScalarType::int32);
    // begin() and end() come from two separate calls, so both must view the same storage.
    EXPECT_EQ(std::vector<std::int32_t>(tensor.scalars<std::int32_t>().begin(), tensor.scalars<std::int32_t>().end()),
              values);
    EXPECT_THROW((void)tensor.scalars<float>(), MultiArrayError);
    EXPECT_THROW(Tensor::make<float>({2, 2}, std::vector<float>{1, 2, 3}), MultiArrayError);
    EXPECT_EQ(shortName(ScalarType::float32), "Float");
    EXPECT_EQ(shortName(ScalarType::int8), "Int8");
}

}  // namespace
}  // namespace platform::ml
