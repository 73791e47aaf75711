#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

// One declared input or output: its name, element type and fixed shape.
struct FeatureDescription {
    std::string name;
    DataType dataType = DataType::float32;
    Shape shape;

    friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

// "float16 [1, 80, 1, 3000]"
std::string describe(const FeatureDescription& feature);

struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;

    // Nothing when no feature of that name is declared.
    const FeatureDescription* input(std::string_view name) const { return findIn(inputs, name); }
    const FeatureDescription* output(std::string_view name) const { return findIn(outputs, name); }

    friend bool operator==(const ModelDescription&, const ModelDescription&) = default;

private:
    static const FeatureDescription* findIn(const std::vector<FeatureDescription>& features, std::string_view name) {
        for (const auto& feature : features) {
            if (feature.name == name) return &feature;
        }
        return nullptr;
    }
};

}  // namespace platform::ml
