#pragma once

#include <optional>

#include "platform/ml/ComputeUnits.h"

namespace sonara {

// Where a model is asked to run; recorded and passed to model loading.
using MLComputeUnits = platform::ml::ComputeUnits;

// The operating-system version the compute defaults depend on.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
};

// The version the defaults are decided by. The CPU runtime offers everything the newest branch
// expects, so it reports 14.0.
OperatingSystemVersion operatingSystemVersion();

// The audio encoder's units when none are given: CPU and Neural Engine from 14.0 on, CPU and GPU before.
MLComputeUnits defaultAudioEncoderCompute(OperatingSystemVersion version = operatingSystemVersion());

// The compute units of the four model stages. An encoder value left out is decided once, when the
// record is made, by the system version.
struct ModelComputeOptions {
    MLComputeUnits melCompute = MLComputeUnits::cpuAndGPU;
    MLComputeUnits audioEncoderCompute = defaultAudioEncoderCompute();
    MLComputeUnits textDecoderCompute = MLComputeUnits::cpuAndNeuralEngine;
    MLComputeUnits prefillCompute = MLComputeUnits::cpuOnly;
    // Threads this engine computes on (below 1 counts as 1): each prediction of its models keeps to them,
    // and the arrays of a batch in flight together share them (one each at the least). The models take
    // the count when they load, so other engines in the process keep their own. Nothing leaves it to
    // PARLO_THREADS, else one per processor this process may run on; a count above the shared pool's
    // threads is held to them.
    std::optional<int> threads = std::nullopt;

    friend bool operator==(const ModelComputeOptions&, const ModelComputeOptions&) = default;
};

}  // namespace sonara
