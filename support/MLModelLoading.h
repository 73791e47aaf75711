#pragma once

#include <filesystem>

#include "platform/ml/ComputeUnits.h"

namespace ferrox {

// A single loadable model. Loading blocks the calling thread and throws the runtime's load error.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;

    virtual void loadModel(const std::filesystem::path& path, platform::ml::ComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;

    // The plain load: loadModel(path, computeUnits, false).
    void loadModel(const std::filesystem::path& path, platform::ml::ComputeUnits computeUnits) {
        loadModel(path, computeUnits, false);
    }
};

}  // namespace ferrox
