#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// Named multi-arrays: the inputs handed to a prediction and the outputs it returns.
class FeatureProvider {
public:
    FeatureProvider() = default;
    FeatureProvider(std::initializer_list<std::pair<const std::string, MultiArray>> features)
        : features_(features.begin(), features.end()) {}

    void set(std::string name, MultiArray value) { features_.insert_or_assign(std::move(name), std::move(value)); }

    // Nothing when the provider has no feature of that name.
    const MultiArray* featureValue(std::string_view name) const {
        const auto found = features_.find(name);
        return found == features_.end() ? nullptr : &found->second;
    }

    std::vector<std::string> featureNames() const {
        std::vector<std::string> names;
        for (const auto& entry : features_) names.push_back(entry.first);
        return names;
    }

    std::size_t size() const { return features_.size(); }

private:
    std::map<std::string, MultiArray, std::less<>> features_;
};

}  // namespace platform::ml
