#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

// Scalar types a tensor may hold. Only the first three are model element types; the others exist so
// that conversions can meet, and refuse, what they do not handle.
enum class ScalarType { float16, float32, int32, int8, float64 };

// The short type name used in messages: "Float16", "Float", "Int32", "Int8", "Double".
std::string_view shortName(ScalarType type);

template <typename T>
constexpr ScalarType scalarTypeOf() {
    if constexpr (std::is_same_v<T, Half>) {
        return ScalarType::float16;
    } else if constexpr (std::is_same_v<T, float>) {
        return ScalarType::float32;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return ScalarType::int32;
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        return ScalarType::int8;
    } else {
        static_assert(std::is_same_v<T, double>, "unsupported tensor scalar");
        return ScalarType::float64;
    }
}

// An immutable shaped array of scalars in row-major order. Copies share the scalars.
class Tensor {
public:
    // Throws MultiArrayError when the shape is invalid or does not hold exactly scalars.size() elements.
    template <typename T>
    static Tensor make(Shape shape, std::span<const T> scalars) {
        Tensor tensor(std::move(shape), scalarTypeOf<T>(), scalars.size());
        if (!scalars.empty()) std::memcpy(tensor.bytes_->data(), scalars.data(), scalars.size_bytes());
        return tensor;
    }
    template <typename T>
    static Tensor make(Shape shape, const std::vector<T>& scalars) {
        return make<T>(std::move(shape), std::span<const T>(scalars));
    }

    const Shape& shape() const { return shape_; }
    ScalarType scalarType() const { return scalarType_; }
    std::size_t scalarCount() const { return count_; }

    // Throws MultiArrayError when T is not the scalar type.
    template <typename T>
    std::span<const T> scalars() const {
        if (scalarTypeOf<T>() != scalarType_) throwTypeMismatch(scalarTypeOf<T>());
        return {reinterpret_cast<const T*>(bytes_->data()), count_};
    }

private:
    Tensor(Shape shape, ScalarType type, std::size_t count);
    [[noreturn]] void throwTypeMismatch(ScalarType requested) const;

    Shape shape_;
    ScalarType scalarType_;
    std::size_t count_ = 0;
    std::shared_ptr<std::vector<std::byte>> bytes_;  // operator new's alignment suits every scalar type
};

}  // namespace platform::ml
