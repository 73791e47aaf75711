#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/ml/Tensor.h"

// Tensors to plain lists and multi-arrays, scalars in row-major order. The "to" forms hand back a
// future that converts on the thread which waits on it; the "as" forms convert on the calling thread.
// A scalar type a conversion does not take fails with FerroxCoreError "Unsupported scalar type: "
// plus the type's short name.
namespace ferrox {

// Int32 tensors, each scalar widened with its sign.
std::future<std::vector<std::int64_t>> toIntArray(platform::ml::Tensor tensor);
// Float32, Float16 (widened) and Int32 (nearest float) tensors.
std::future<std::vector<float>> toFloatArray(platform::ml::Tensor tensor);
// Float32, Float16 and Int32 tensors, as a new array of the same shape and element type.
std::future<platform::ml::MultiArray> toMLMultiArray(platform::ml::Tensor tensor);

std::vector<std::int64_t> asIntArray(const platform::ml::Tensor& tensor);
std::vector<float> asFloatArray(const platform::ml::Tensor& tensor);
platform::ml::MultiArray asMLMultiArray(const platform::ml::Tensor& tensor);

}  // namespace ferrox
