/*
 * Reports a fixed system version, 14.0, and picks the audio encoder's default compute units by
 * major version.
 */
#include "engine/Core/Configurations/ModelComputeOptions.h"

namespace sonara {

OperatingSystemVersion operatingSystemVersion() { return {14, 0}; }

MLComputeUnits defaultAudioEncoderCompute(OperatingSystemVersion version) {
    return version.majorVersion >= 14 ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

}  // namespace sonara
