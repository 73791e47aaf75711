#pragma once

#include <cstddef>
#include <vector>

namespace tools::ml {

// The Slaney-style mel filterbank Whisper's features use (mel scale linear below 1 kHz and logarithmic
// above, each triangle scaled to unit area): nMels x (nFFT / 2 + 1) weights, row-major, over
// 0 .. sampleRate / 2.
std::vector<float> slaneyMelFilterbank(double sampleRate, std::size_t nFFT, std::size_t nMels);

}  // namespace tools::ml
