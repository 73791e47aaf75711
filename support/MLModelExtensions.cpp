/*
 * Runs a model prediction on the calling thread and hands the outcome back through a future that
 * is ready on return, and maps compute-unit choices to fixed texts. What the prediction throws
 * surfaces at the future's get(), not at the call.
 */
#include "support/MLModelExtensions.h"

#include <exception>
#include <utility>

namespace ferrox {

using platform::ml::ComputeUnits;

std::future<platform::ml::FeatureProvider> asyncPrediction(std::shared_ptr<const platform::ml::Model> model,
                                                           platform::ml::FeatureProvider input,
                                                           platform::ml::PredictionOptions options) {
    std::promise<platform::ml::FeatureProvider> outcome;
    try {
        // The reference moved in here is dropped when the block ends, by success or by throw, so
        // the returned future does not keep the model alive.
        const auto held = std::move(model);
        outcome.set_value(held->predict(input, options));
    } catch (...) {
        outcome.set_exception(std::current_exception());
    }
    return outcome.get_future();
}

std::string_view description(ComputeUnits computeUnits) {
    switch (computeUnits) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached for a value outside the four cases; with no default label, compilers can warn when
    // an enumerator is added.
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
