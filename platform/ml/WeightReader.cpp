#include "platform/ml/WeightReader.h"

#include "platform/ml/Half.h"

namespace platform::ml {

WeightReader WeightReader::operator/(std::string_view name) const { return WeightReader(file_, key(name)); }

std::string WeightReader::key(std::string_view name) const {
    return prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
}

std::vector<float> WeightReader::floats(std::string_view name, const Shape& shape) const {
    const std::string fullName = key(name);
    const TensorData* tensor = file_.find(fullName);
    auto fail = [&](const std::string& problem) {
        throw ModelLoadError(file_.path().string() + ": tensor " + fullName + " " + problem);
    };
    if (tensor == nullptr) fail("is missing");
    if (tensor->shape != shape) fail("has shape " + describe(tensor->shape) + ", expected " + describe(shape));
    std::vector<float> values(static_cast<std::size_t>(tensor->count()));
    switch (tensor->dataType) {
        case DataType::float32: {
            const auto source = tensor->values<float>();
            values.assign(source.begin(), source.end());
            break;
        }
        case DataType::float16: halfToFloat(tensor->values<Half>(), values); break;
        default: fail("is not a float tensor");
    }
    return values;
}

}  // namespace platform::ml
