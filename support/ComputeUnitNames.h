#pragma once

#include <string_view>

#include "platform/ml/ComputeUnits.h"

// Names of the compute units a model may run on.
namespace ferrox {

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other raw value.
std::string_view description(platform::ml::ComputeUnits computeUnits);

// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other raw value.
std::string_view displayName(platform::ml::ComputeUnits computeUnits);

}  // namespace ferrox
