/*
 * Checks the conversions from tensors to plain lists and to multi-arrays, each in a direct form
 * and in one whose result is fetched with get(). Both forms must give the same values and refuse
 * the same element types with the same message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/FerroxCoreError.h"
#include "support/TensorConversions.h"

namespace ferrox {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::Shape;
using platform::ml::Tensor;

TEST(TensorConversionsTest, ListsHoldTheScalarsInRowMajorOrder) {
    struct Case {
        const char* what;
        Tensor tensor;
        std::vector<float> floats;
    };
    // 16777217 is one more than 2 to the power of 24 and has no exact float form, so the int32 row
    // expects it to become 16777216.
    const Case cases[] = {
        {"empty", Tensor::make<float>({0}, std::vector<float>{}), {}},
        {"half", Tensor::make<Half>({2}, std::vector<Half>{Half(1.5f), Half(-2.0f)}), {1.5f, -2.0f}},
        {"int32",
         Tensor::make<std::int32_t>({3}, std::vector<std::int32_t>{3, -7, 16777217}),
         {3.0f, -7.0f, 16777216.0f}},
        {"two by three", Tensor::make<float>({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}), {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asFloatArray(c.tensor), c.floats) << c.what;
        EXPECT_EQ(toFloatArray(c.tensor).get(), c.floats) << c.what;
    }
    // Integers are widened to 64 bits, so the list type differs from the tensor's element type.
    const auto ints = Tensor::make<std::int32_t>({2}, std::vector<std::int32_t>{3, -7});
    EXPECT_EQ(asIntArray(ints), (std::vector<std::int64_t>{3, -7}));
    EXPECT_EQ(toIntArray(ints).get(), (std::vector<std::int64_t>{3, -7}));
    EXPECT_TRUE(asIntArray(Tensor::make<std::int32_t>({0}, std::vector<std::int32_t>{})).empty());
}

TEST(TensorConversionsTest, MultiArraysKeepShapeAndElementType) {
    struct Case {
        Tensor tensor;
        DataType type;
        Shape shape;
    };
    const Case cases[] = {
        {Tensor::make<Half>({1, 1, 5}, std::vector<Half>(5, Half(0.5f))), DataType::float16, {1, 1, 5}},
        {Tensor::make<float>({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}), DataType::float32, {2, 3}},
        {Tensor::make<std::int32_t>({4}, std::vector<std::int32_t>{1, 2, 3, 4}), DataType::int32, {4}},
    };
    for (const auto& c : cases) {
        // Both forms go through the same checks; unlike the lists, the arrays must keep the
        // element type and not turn everything into float.
        for (const auto& array : {asMLMultiArray(c.tensor), toMLMultiArray(c.tensor).get()}) {
            EXPECT_EQ(array.dataType(), c.type);
            EXPECT_EQ(array.shape(), c.shape);
            // Sized in advance because the half conversion writes into existing elements; the two
            // assign calls below replace the contents instead.
            std::vector<float> stored(static_cast<std::size_t>(array.count()));
            if (c.type == DataType::float16) platform::ml::halfToFloat(array.data<Half>(), stored);
            if (c.type == DataType::float32) stored.assign(array.data<float>().begin(), array.data<float>().end());
            if (c.type == DataType::int32)
                stored.assign(array.data<std::int32_t>().begin(), array.data<std::int32_t>().end());
            // Reading the stored elements back as floats allows one comparison for all three
            // element types.
            EXPECT_EQ(stored, asFloatArray(c.tensor));
        }
    }
}

// The error has to name the element type that was refused, whichever conversion was asked for.
TEST(TensorConversionsTest, UnsupportedScalarTypesAreRefusedByName) {
    struct Case {
        Tensor tensor;
        const char* message;
    };
    const Case cases[] = {
        {Tensor::make<std::int8_t>({2}, std::vector<std::int8_t>{1, 2}), "Unsupported scalar type: Int8"},
        {Tensor::make<double>({1}, std::vector<double>{1.0}), "Unsupported scalar type: Double"},
    };
    auto expectRefusal = [](auto&& call, const char* message) {
        try {
            call();
            // Reached only if the call returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << message << " was not raised";
        } catch (const FerroxCoreError& error) {
            EXPECT_STREQ(error.what(), message);
            EXPECT_EQ(error.errorDescription(), message);
            EXPECT_EQ(error.kind(), FerroxCoreError::Kind::invalidConfiguration);
        }
    };
    for (const auto& c : cases) {
        expectRefusal([&] { asFloatArray(c.tensor); }, c.message);
        // The call and get() sit in the same lambda, so the refusal is accepted from either of
        // them.
        expectRefusal([&] { toFloatArray(c.tensor).get(); }, c.message);
        expectRefusal([&] { asMLMultiArray(c.tensor); }, c.message);
        expectRefusal([&] { toMLMultiArray(c.tensor).get(); }, c.message);
        expectRefusal([&] { asIntArray(c.tensor); }, c.message);
    }
    // Kept out of the table because float is refused only by the integer conversion and is valid
    // for the others.
    expectRefusal([] { asIntArray(Tensor::make<float>({1}, std::vector<float>{1})); },
                  "Unsupported scalar type: Float");
}

}  // namespace
}  // namespace ferrox
