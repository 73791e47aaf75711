#pragma once

#include <filesystem>

#include "platform/ml/ComputeUnits.h"

namespace ferrox {

// A single loadable model. Loading blocks the calling thread and throws the runtime's load error.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;

    virtual void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;

    // The plain load: loadModel(url, computeUnits, false).
    void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits) {
        loadModel(url, computeUnits, false);
    }
};

}  // namespace ferrox
