/*
 * Checks the tensor's scalar type first, then copies or widens its scalars into storage that the
 * result owns. The deferred forms move the tensor into a lambda that calls the matching immediate
 * form, so both give the same values and errors. A rejected type throws at the call from the
 * immediate form, but from the deferred one only when the future is read.
 */
#include "support/TensorConversions.h"

#include <cstring>
#include <string>

#include "platform/ml/Half.h"
#include "support/FerroxCoreError.h"

namespace ferrox {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using platform::ml::ScalarType;
using platform::ml::Tensor;

namespace {

// Does not return, which lets the switches below end on it without a value.
[[noreturn]] void unsupported(ScalarType type) {
    throw FerroxCoreError::invalidConfiguration("Unsupported scalar type: " + std::string(shortName(type)));
}

// T has to be the C++ type that matches dataType, because the bytes are copied without conversion.
template <typename T>
MultiArray copyInto(const Tensor& tensor, DataType dataType) {
    MultiArray array(tensor.shape(), dataType);
    const auto scalars = tensor.scalars<T>();
    // An empty tensor skips memcpy, which needs valid pointers even for zero bytes.
    if (!scalars.empty()) std::memcpy(array.mutableRawData(), scalars.data(), scalars.size_bytes());
    return array;
}

}  // namespace

std::vector<std::int64_t> asIntArray(const Tensor& tensor) {
    if (tensor.scalarType() != ScalarType::int32) unsupported(tensor.scalarType());
    const auto scalars = tensor.scalars<std::int32_t>();
    return {scalars.begin(), scalars.end()};
}

std::vector<float> asFloatArray(const Tensor& tensor) {
    switch (tensor.scalarType()) {
        case ScalarType::float32: {
            const auto scalars = tensor.scalars<float>();
            return {scalars.begin(), scalars.end()};
        }
        case ScalarType::float16: {
            std::vector<float> values(tensor.scalarCount());
            platform::ml::halfToFloat(tensor.scalars<Half>(), values);
            return values;
        }
        case ScalarType::int32: {
            const auto scalars = tensor.scalars<std::int32_t>();
            std::vector<float> values(scalars.size());
            // A float holds 24 significant bits, so large integers may round: 16777217 becomes
            // 16777216.
            for (std::size_t i = 0; i < scalars.size(); ++i) values[i] = static_cast<float>(scalars[i]);
            return values;
        }
        default: unsupported(tensor.scalarType());
    }
}

MultiArray asMLMultiArray(const Tensor& tensor) {
    switch (tensor.scalarType()) {
        case ScalarType::float32: return copyInto<float>(tensor, DataType::float32);
        case ScalarType::float16: return copyInto<Half>(tensor, DataType::float16);
        case ScalarType::int32: return copyInto<std::int32_t>(tensor, DataType::int32);
        default: unsupported(tensor.scalarType());
    }
}

std::future<std::vector<std::int64_t>> toIntArray(Tensor tensor) {
    // The lambda owns the tensor, so the result does not depend on the caller's copy. A future
    // dropped unread converts nothing.
    return std::async(std::launch::deferred, [tensor = std::move(tensor)] { return asIntArray(tensor); });
}

std::future<std::vector<float>> toFloatArray(Tensor tensor) {
    return std::async(std::launch::deferred, [tensor = std::move(tensor)] { return asFloatArray(tensor); });
}

std::future<MultiArray> toMLMultiArray(Tensor tensor) {
    return std::async(std::launch::deferred, [tensor = std::move(tensor)] { return asMLMultiArray(tensor); });
}

}  // namespace ferrox
