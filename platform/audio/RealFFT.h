#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace platform::audio {

// The discrete Fourier transform of real signals of one even length, by FFmpeg's transforms: forward, n
// samples to the n / 2 + 1 bins from 0 Hz to the Nyquist frequency; inverse, those bins back to n samples
// (not divided by n). One object is used by one thread at a time.
class RealFFT {
public:
    // Throws std::invalid_argument for an odd length or one FFmpeg has no transform for.
    explicit RealFFT(std::size_t length);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::size_t length() const { return length_; }
    std::size_t bins() const { return length_ / 2 + 1; }

    // `signal` holds length() samples and `spectrum` bins() values.
    void forward(std::span<const float> signal, std::span<std::complex<float>> spectrum);
    void inverse(std::span<const std::complex<float>> spectrum, std::span<float> signal);

private:
    struct Impl;
    std::size_t length_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
