#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace platform::ml {

// Power spectra of overlapping frames under a periodic Hann window: |DFT(window * frame)|^2 for the
// bins 0 ... nFFT / 2. The window is folded into a DFT basis made once, so a block of frames costs one
// matrix product.
class PowerSpectrogram {
public:
    // Frames are processed in blocks of this many, which keeps the block buffers in cache.
    static constexpr std::size_t blockFrames = 250;

    struct Scratch {
        std::vector<float> frames;    // blockFrames x nFFT
        std::vector<float> spectrum;  // blockFrames x 2 * bins (real parts, then imaginary parts)
    };

    PowerSpectrogram(std::size_t nFFT, std::size_t hop);

    std::size_t nFFT() const { return nFFT_; }
    std::size_t hop() const { return hop_; }
    std::size_t bins() const { return nFFT_ / 2 + 1; }

    Scratch makeScratch() const;

    // Copies `count` frames into scratch.frames: frame f starts at sample (first + f) * hop - nFFT / 2 of
    // `audio`, read as if the audio were reflect-padded by nFFT / 2 on both sides (centred frames).
    // The audio must hold more than nFFT / 2 samples.
    void gatherFrames(std::span<const float> audio, std::size_t first, std::size_t count, Scratch& scratch) const;

    // The power spectra of the gathered frames, frame-major: power[f * bins() + k].
    void power(std::size_t count, Scratch& scratch, float* power) const;

private:
    std::size_t nFFT_;
    std::size_t hop_;
    std::vector<float> basis_;  // nFFT x 2 * bins: window * cos, then -window * sin
};

}  // namespace platform::ml
