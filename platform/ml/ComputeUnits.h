#pragma once

namespace platform::ml {

// Which processors a model may use. Recorded with the model; every network here runs on the CPU.
// Raw values follow the platform enumeration the engine was written against; others may appear.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

}  // namespace platform::ml
