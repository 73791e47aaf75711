#include "engine/Core/Configurations/ModelComputeOptions.h"

namespace sonara {

std::string_view description(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, MLComputeUnits units) { return out << description(units); }

OperatingSystemVersion operatingSystemVersion() { return {14, 0}; }

MLComputeUnits defaultAudioEncoderCompute(OperatingSystemVersion version) {
    return version.majorVersion >= 14 ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

}  // namespace sonara
