/*
 * Looks tensors up by prefixed name, checks them, and delivers them either as converted floats or
 * as rows of a matrix. Both ways go through one check of presence, shape and type, so a bad tensor
 * throws before its data is touched. Converted values are independent of the file, while a matrix
 * shares ownership of it.
 */
#include "platform/ml/WeightReader.h"

#include "platform/ml/WeightKernels.h"

namespace platform::ml {

WeightReader WeightReader::operator/(std::string_view name) const { return WeightReader(file_, key(name)); }

std::string WeightReader::key(std::string_view name) const {
    // An empty prefix adds no leading dot; prefix "a" and name "b" give "a.b".
    return prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
}

const TensorData& WeightReader::floatTensor(std::string_view name, const Shape& shape) const {
    const std::string fullName = key(name);
    const TensorData* tensor = file_.find(fullName);
    auto fail = [&](const std::string& problem) {
        throw ModelLoadError(file_.path().string() + ": tensor " + fullName + " " + problem);
    };
    // fail always throws, so the lines after this may dereference tensor.
    if (tensor == nullptr) fail("is missing");
    if (tensor->shape != shape) fail("has shape " + describe(tensor->shape) + ", expected " + describe(shape));
    if (tensor->dataType != DataType::float32 && tensor->dataType != DataType::float16 &&
        tensor->dataType != DataType::bfloat16) {
        fail("is not a float tensor");
    }
    return *tensor;
}

std::vector<float> WeightReader::floats(std::string_view name, const Shape& shape) const {
    const TensorData& tensor = floatTensor(name, shape);
    std::vector<float> values(static_cast<std::size_t>(tensor.count()));
    kernels::widen(tensor.dataType, tensor.bytes, values.size(), values.data());
    return values;
}

void WeightReader::appendTo(WeightMatrix& matrix, std::string_view name, const Shape& shape) const {
    // Needs a file already owned by a shared_ptr, since the reader itself holds only a reference.
    matrix.append(file_.shared_from_this(), floatTensor(name, shape));
}

WeightMatrix WeightReader::matrix(std::string_view name, const Shape& shape) const {
    // The last dimension is the row width, so shape must not be empty.
    WeightMatrix matrix(static_cast<std::size_t>(shape.back()));
    appendTo(matrix, name, shape);
    return matrix;
}

}  // namespace platform::ml
