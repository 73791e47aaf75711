/*
 * Holds the non-template half of Tensor: element sizes, type names for messages, and the
 * constructor that checks a shape against a scalar count. The make() templates construct through
 * it first and then copy their scalars into the buffer it allocated.
 */
#include "platform/ml/Tensor.h"

#include <string>

namespace platform::ml {
namespace {

std::size_t scalarSize(ScalarType type) {
    switch (type) {
        case ScalarType::float16: return 2;
        case ScalarType::float32:
        case ScalarType::int32: return 4;
        case ScalarType::int8: return 1;
        case ScalarType::float64: return 8;
    }
    return 0;
}

}  // namespace

std::string_view shortName(ScalarType type) {
    switch (type) {
        case ScalarType::float16: return "Float16";
        case ScalarType::float32: return "Float";
        case ScalarType::int32: return "Int32";
        case ScalarType::int8: return "Int8";
        case ScalarType::float64: return "Double";
    }
    return "Unknown";
}

// The check reads shape_ because the parameter has already been moved from. The buffer starts
// zeroed and is sized only after the count is known to fit: shape [2, 3] takes exactly 6 scalars,
// 24 bytes for int32.
Tensor::Tensor(Shape shape, ScalarType type, std::size_t count) : shape_(std::move(shape)), scalarType_(type) {
    std::int64_t expected = 0;
    if (!elementCount(shape_, expected) || static_cast<std::uint64_t>(expected) != count) {
        throw MultiArrayError("A tensor of shape " + describe(shape_) + " cannot hold " + std::to_string(count) +
                              " scalars");
    }
    count_ = count;
    bytes_ = std::make_shared<std::vector<std::byte>>(count * scalarSize(type));
}

// Does not return, which is what lets scalars() go on to reinterpret the bytes without another
// branch.
void Tensor::throwTypeMismatch(ScalarType requested) const {
    throw MultiArrayError("Scalar type " + std::string(shortName(requested)) + " does not match the tensor's " +
                          std::string(shortName(scalarType_)));
}

}  // namespace platform::ml
