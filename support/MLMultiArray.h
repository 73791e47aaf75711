#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace ferrox {

// The support module's own creation error for half-precision arrays.
class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Kind { pixelBufferFailed };

    explicit MLMultiArrayCreationError(Kind kind = Kind::pixelBufferFailed)
        : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), kind_(kind) {}

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }
    friend bool operator==(const MLMultiArrayCreationError& a, const MLMultiArrayCreationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// The one-component half-precision buffer a half array lives on: the last dimension wide, the product
// of the others high.
struct PixelBuffer {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A value to fill a new array with. It fills only an array of exactly its own element type (Half for
// float16, float for float32, int32_t for int32); any other pairing leaves the array at zero.
using InitialValue = std::variant<platform::ml::Half, float, double, std::int32_t, std::int64_t>;

// Helpers over the runtime's multi-arrays. Every writer checks its indexes, the element type and value
// ranges before writing anything, and throws platform::ml::MultiArrayError instead of writing outside
// the array.
struct MLMultiArray {
    using MultiArray = platform::ml::MultiArray;
    using Shape = platform::ml::Shape;

    // A new zeroed array filled with `initialValue` when that is of its element type. A float16 array
    // needs a pixel buffer layout and throws MLMultiArrayCreationError without one; an invalid shape of
    // the other types throws MultiArrayError.
    static MultiArray make(const Shape& shape, platform::ml::DataType dataType, InitialValue initialValue);

    // Nothing for an empty shape, a zero-sized one or a height that overflows.
    static std::optional<PixelBuffer> pixelBuffer(std::span<const std::int64_t> shape);

    // An int32 array of shape [1, ..., 1, values.size()] with `dims` dimensions holding the values.
    // Throws MultiArrayError when dims is below 1 or a value does not fit in 32 bits.
    static MultiArray from(std::span<const std::int64_t> values, std::int64_t dims);

    // The sum of index[i] * strides[i] over the positions both lists have; the array's own strides when
    // none are given. Throws MultiArrayError when the sum overflows.
    static std::int64_t linearOffset(const MultiArray& array, std::span<const std::int64_t> index,
                                     std::optional<std::vector<std::int64_t>> strides = std::nullopt);

    // Writes `value` at positions begin ..< end of the last dimension of a [1, 1, N] float16 array.
    static void fillLastDimension(MultiArray& array, std::int64_t begin, std::int64_t end, platform::ml::Half value);

    // Writes `value` at every multi-index; T must be the array's element type.
    template <typename T>
    static void fill(MultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes, T value) {
        std::vector<std::int64_t> offsets;
        offsets.reserve(indexes.size());
        for (const auto& index : indexes) offsets.push_back(array.offset(index));
        if (offsets.empty()) return;
        auto elements = array.mutableData<T>();
        for (auto offset : offsets) elements[static_cast<std::size_t>(offset)] = value;
    }
};

}  // namespace ferrox
