/*
 * Turns audio into power spectra a block of frames at a time. The constructor fills a table that
 * is only read afterwards, and the working buffers live in a Scratch the caller holds. For each
 * block, gatherFrames must fill the scratch before power multiplies those frames by the table and
 * squares the result.
 */
#include "platform/ml/PowerSpectrogram.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/ml/Kernels.h"

namespace platform::ml {

PowerSpectrogram::PowerSpectrogram(std::size_t nFFT, std::size_t hop) : nFFT_(nFFT), hop_(hop) {
    const std::size_t width = 2 * bins();
    basis_.resize(nFFT_ * width);
    for (std::size_t n = 0; n < nFFT_; ++n) {
        // Dividing by nFFT_ rather than nFFT_ - 1 makes the window periodic: it is 0 at n = 0 and
        // does not return to 0 at the last sample.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(nFFT_));
        for (std::size_t k = 0; k < bins(); ++k) {
            // The phase is reduced exactly in integers before the double-precision cosine.
            const double angle = 2.0 * std::numbers::pi * double((n * k) % nFFT_) / double(nFFT_);
            basis_[n * width + k] = static_cast<float>(window * std::cos(angle));
            basis_[n * width + bins() + k] = static_cast<float>(-window * std::sin(angle));
        }
    }
}

PowerSpectrogram::Scratch PowerSpectrogram::makeScratch() const {
    // Sized for a full block, so `count` in the calls below must not exceed blockFrames.
    return {std::vector<float>(blockFrames * nFFT_), std::vector<float>(blockFrames * 2 * bins())};
}

void PowerSpectrogram::gatherFrames(std::span<const float> audio, std::size_t first, std::size_t count,
                                    Scratch& scratch) const {
    const auto length = static_cast<std::ptrdiff_t>(audio.size());
    const auto half = static_cast<std::ptrdiff_t>(nFFT_ / 2);
    for (std::size_t f = 0; f < count; ++f) {
        float* frame = scratch.frames.data() + f * nFFT_;
        const auto start = static_cast<std::ptrdiff_t>((first + f) * hop_) - half;
        if (start >= 0 && start + static_cast<std::ptrdiff_t>(nFFT_) <= length) {
            std::memcpy(frame, audio.data() + start, nFFT_ * sizeof(float));
            continue;
        }
        for (std::size_t n = 0; n < nFFT_; ++n) {
            std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(n);
            if (j < 0) j = -j;
            // Mirrors about the last sample without repeating it: with length 1000, j = 1000 reads
            // 998. One reflection suffices while the frame's centre is no further than `length`.
            if (j >= length) j = 2 * (length - 1) - j;
            frame[n] = audio[static_cast<std::size_t>(j)];
        }
    }
}

void PowerSpectrogram::power(std::size_t count, Scratch& scratch, float* power) const {
    const std::size_t width = 2 * bins();
    // Beta 0 overwrites the spectrum left by the previous block.
    kernels::gemm(kernels::Transpose::no, kernels::Transpose::no, count, width, nFFT_, 1.0f, scratch.frames.data(),
                  nFFT_, basis_.data(), width, 0.0f, scratch.spectrum.data(), width);
    for (std::size_t f = 0; f < count; ++f) {
        const float* row = scratch.spectrum.data() + f * width;
        kernels::squaredMagnitude(row, row + bins(), power + f * bins(), bins());
    }
}

}  // namespace platform::ml
