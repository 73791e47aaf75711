/*
 * Maps each compute unit to two fixed texts, an identifier-like one and one for display; the views
 * point at string literals and stay valid for the whole run.
 */
#include "support/ComputeUnitNames.h"

namespace ferrox {

using platform::ml::ComputeUnits;

std::string_view description(ComputeUnits computeUnits) {
    switch (computeUnits) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value that matches no enumerator.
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
