#pragma once

#include <filesystem>
#include <string_view>

#include "platform/ml/ModelConfig.h"
#include "platform/ml/SafeTensorsWriter.h"

namespace platform::ml {

// Writes model folders in the layout Model::load reads: the test-model generator and weight
// converters produce models through it.
struct ModelFolderWriter {
    enum class Form { compiled, package };

    // Writes <folder>/<name>.mlmodelc/{model.json, weights.safetensors}, or the package form
    // <folder>/<name>.mlpackage/Data/com.apple.CoreML/{model.mlmodel, weights.safetensors}, creating
    // folders as needed. Returns the model's path: the .mlmodelc folder or the package's inner file.
    // Throws std::runtime_error when a file cannot be written.
    static std::filesystem::path write(const std::filesystem::path& folder, std::string_view name, Form form,
                                       const ModelConfig& config, const SafeTensorsWriter& weights);
};

}  // namespace platform::ml
