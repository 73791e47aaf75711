#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/SafeTensors.h"
#include "platform/ml/WeightMatrix.h"

namespace platform::ml {

// A dimension of the model's configuration as a count of elements.
inline std::size_t size(std::int64_t dimension) { return static_cast<std::size_t>(dimension); }

// Reads a model's weights: large matrices in place, as the file stores them (float16, bfloat16 or float32),
// and small vectors (biases, norms) converted to 32-bit floats once, at load.
class WeightReader {
public:
    WeightReader(const SafeTensors& file, std::string prefix = {}) : file_(file), prefix_(std::move(prefix)) {}

    // A reader for the tensors below "<prefix>.<name>".
    WeightReader operator/(std::string_view name) const;

    bool contains(std::string_view name) const { return file_.find(key(name)) != nullptr; }

    // The tensor's values in row-major order; a ModelLoadError naming the file when it is missing, is
    // not a float tensor, or has another shape.
    std::vector<float> floats(std::string_view name, const Shape& shape) const;
    // The 2-D tensor's rows added below the matrix's, read in place; errors as floats().
    void appendTo(WeightMatrix& matrix, std::string_view name, const Shape& shape) const;
    WeightMatrix matrix(std::string_view name, const Shape& shape) const;

    const std::string& prefix() const { return prefix_; }

private:
    std::string key(std::string_view name) const;
    const TensorData& floatTensor(std::string_view name, const Shape& shape) const;

    const SafeTensors& file_;
    std::string prefix_;
};

}  // namespace platform::ml
