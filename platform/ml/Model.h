#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelConfig.h"
#include "platform/ml/ModelDescription.h"
#include "platform/ml/Network.h"
#include "platform/ml/SafeTensors.h"

namespace platform::ml {

// Per-call settings of a prediction.
struct PredictionOptions {
    // Threads this prediction may compute on, within the model's own limit and any ThreadPool::Limit of
    // the calling thread; nothing keeps those.
    std::optional<std::size_t> threads = std::nullopt;
};

// A loaded model: its description, its weights and the network that runs it on the CPU.
//
// Model folders, compiled or package form:
//   <Name>.mlmodelc/model.json + <Name>.mlmodelc/weights.safetensors
//   <Name>.mlpackage/Data/com.apple.CoreML/model.mlmodel (the same JSON) + weights.safetensors beside it
class Model {
public:
    static constexpr const char* descriptionFileName = "model.json";
    static constexpr const char* packageDescriptionPath = "Data/com.apple.CoreML/model.mlmodel";
    static constexpr const char* weightsFileName = "weights.safetensors";

    // Loads a compiled model folder, a package folder or a package's inner description file. Every
    // problem with the files (missing, malformed, unknown kind, weights that do not fit the declared
    // dimensions, declared features the network does not compute) is a ModelLoadError naming the file.
    // With a thread count, every prediction of the model keeps to that many (see ThreadPool::Limit).
    static std::shared_ptr<Model> load(const std::filesystem::path& path, ComputeUnits computeUnits = ComputeUnits::all,
                                       std::optional<std::size_t> threads = std::nullopt);

    const std::filesystem::path& path() const { return path_; }
    const std::string& kind() const { return config_.kind; }
    const ModelConfig& config() const { return config_; }
    const ModelDescription& description() const { return config_.description; }
    ComputeUnits computeUnits() const { return computeUnits_; }
    // The threads its predictions may use; nothing when the caller's limit decides.
    std::optional<std::size_t> threads() const { return threads_; }

    // One run of the network. Safe to call from several threads at once; the outputs are new arrays.
    // Throws PredictionError when a declared input is missing or has another type or shape.
    FeatureProvider predict(const FeatureProvider& inputs, const PredictionOptions& options = {}) const;

private:
    Model() = default;
    void validateInputs(const FeatureProvider& inputs) const;

    std::filesystem::path path_;
    ModelConfig config_;
    ComputeUnits computeUnits_ = ComputeUnits::all;
    std::optional<std::size_t> threads_;
    std::unique_ptr<const Network> network_;
};

}  // namespace platform::ml
