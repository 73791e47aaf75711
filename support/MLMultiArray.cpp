/*
 * Builds multi-arrays and writes into them, with the argument checks placed ahead of the first
 * write so that a rejected call changes no element. Creation of half arrays passes through the
 * pixel buffer layout test, while other element types leave a bad shape to the array's own
 * constructor. The functions share no state and work only on what they are given.
 */
#include "support/MLMultiArray.h"

#include <limits>
#include <string>

namespace ferrox {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::MultiArrayError;

MultiArray MLMultiArray::make(const Shape& shape, DataType dataType, InitialValue initialValue) {
    // Only the outcome of the layout test matters here; the computed width and height are
    // discarded.
    if (dataType == DataType::float16 && !pixelBuffer(shape)) throw MLMultiArrayCreationError();
    MultiArray array(shape, dataType);
    switch (dataType) {
        case DataType::float16:
            if (const auto* value = std::get_if<Half>(&initialValue)) array.fill(*value);
            break;
        case DataType::float32:
            if (const auto* value = std::get_if<float>(&initialValue)) array.fill(*value);
            break;
        case DataType::int32:
            if (const auto* value = std::get_if<std::int32_t>(&initialValue)) array.fill(*value);
            break;
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return array;
}

// For [2, 3, 4] the width is 4 and the height 2 * 3 = 6. A one-dimensional [5] gives 5 by 1, since
// the loop then has nothing to multiply.
std::optional<PixelBuffer> MLMultiArray::pixelBuffer(std::span<const std::int64_t> shape) {
    if (shape.empty()) return std::nullopt;
    PixelBuffer buffer{shape.back(), 1};
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
        if (__builtin_mul_overflow(buffer.height, shape[i], &buffer.height)) return std::nullopt;
    }
    if (buffer.width <= 0 || buffer.height <= 0) return std::nullopt;
    return buffer;
}

MultiArray MLMultiArray::from(std::span<const std::int64_t> values, std::int64_t dims) {
    // shape.back() below needs an element to exist, and a negative count would turn into a huge
    // size in the cast.
    if (dims < 1) throw MultiArrayError("An integer array needs at least one dimension, not " + std::to_string(dims));
    // A full pass before the array is made: the narrowing cast further down would otherwise turn
    // 2147483648 into -2147483648 without notice.
    for (auto value : values) {
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            throw MultiArrayError("The value " + std::to_string(value) + " does not fit in 32 bits");
        }
    }
    // Values {7, 8, 9} with dims 3 give the shape [1, 1, 3].
    Shape shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<std::int64_t>(values.size());
    MultiArray array(shape, DataType::int32);
    auto elements = array.mutableData<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) elements[i] = static_cast<std::int32_t>(values[i]);
    return array;
}

std::int64_t MLMultiArray::linearOffset(const MultiArray& array, std::span<const std::int64_t> index,
                                        std::optional<std::vector<std::int64_t>> strides) {
    const std::vector<std::int64_t>& used = strides ? *strides : array.strides();
    std::int64_t offset = 0;
    // Index {1, 2, 3} with strides {12, 4, 1} gives 12 + 8 + 3 = 23. Surplus entries of the longer
    // list are ignored. The checked built-ins matter because signed overflow is undefined in C++.
    for (std::size_t i = 0; i < index.size() && i < used.size(); ++i) {
        std::int64_t term = 0;
        if (__builtin_mul_overflow(index[i], used[i], &term) || __builtin_add_overflow(offset, term, &offset)) {
            throw MultiArrayError("The linear offset of " + platform::ml::describe(index) + " overflows");
        }
    }
    return offset;
}

void MLMultiArray::fillLastDimension(MultiArray& array, std::int64_t begin, std::int64_t end, Half value) {
    const auto& shape = array.shape();
    // The rank is tested first, so shape[0], shape[1] and the later shape[2] can be read.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1) {
        throw MultiArrayError("fillLastDimension needs a [1, 1, N] array, not " + platform::ml::describe(shape));
    }
    // With N = 5, 2..<5 passes and writes positions 2, 3 and 4, while 2..<6 is rejected.
    if (begin < 0 || begin > end || end > shape[2]) {
        throw MultiArrayError("The range " + std::to_string(begin) + "..<" + std::to_string(end) +
                              " lies outside 0..<" + std::to_string(shape[2]));
    }
    if (begin == end) return;
    auto elements = array.mutableData<Half>();
    // Positions are scaled by the last dimension's stride, so neighbours need not be adjacent in
    // memory: with a stride of 2, position 3 is element 6.
    const auto stride = array.strides()[2];
    for (std::int64_t k = begin; k < end; ++k) elements[static_cast<std::size_t>(k * stride)] = value;
}

}  // namespace ferrox
