#include "support/MLModelExtensions.h"

namespace ferrox {

using platform::ml::ComputeUnits;

std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           platform::ml::FeatureProvider input,
                                                           platform::ml::PredictionOptions options) {
    return std::async(std::launch::async, [model = std::move(model), input = std::move(input), options] {
        return model->predict(input, options);
    });
}

std::string_view description(ComputeUnits computeUnits) {
    switch (computeUnits) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::string_view displayName(ComputeUnits computeUnits) {
    switch (computeUnits) {
        case ComputeUnits::cpuOnly: return "CPU";
        case ComputeUnits::cpuAndGPU: return "GPU";
        case ComputeUnits::all: return "All";
        case ComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
    }
    return "Unknown";
}

}  // namespace ferrox
