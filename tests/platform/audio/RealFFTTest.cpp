/*
 * Compares a real-input FFT with spectra known in closed form. Each signal is a cosine with a
 * whole number of cycles plus a constant; it goes forward, is compared bin by bin, and the same
 * spectrum then goes back. Neither direction scales, so a round trip multiplies the signal by its
 * length and the test divides that out. The second test covers lengths and buffer sizes that must
 * throw.
 */
#include "platform/audio/RealFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace platform::audio {
namespace {

TEST(RealFFTTest, ForwardGivesEachBinsAmplitudeAndPhaseAndInverseGivesTheSignalBack) {
    struct Case {
        const char* name;
        std::size_t length;
        double cycles;  // over the length: the bin the signal falls in
        double phase;
        double offset;  // a constant added
    };
    const Case cases[] = {
        {"a cosine in bin 3", 16, 3, 0, 0}, {"a sine in bin 5", 64, 5, -std::numbers::pi / 2, 0},
        {"a constant", 32, 0, 0, 0.75},     {"the Nyquist bin", 8, 4, 0, 0},
        {"512 points", 512, 37, 1.0, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealFFT fft(c.length);
        ASSERT_EQ(fft.bins(), c.length / 2 + 1);
        std::vector<float> signal(c.length);
        for (std::size_t n = 0; n < c.length; ++n) {
            // A whole number of cycles fits the length, so the cosine lands in a single bin: 3
            // cycles over 16 samples advance 67.5 degrees a sample.
            const double angle = 2 * std::numbers::pi * c.cycles * static_cast<double>(n) /
                                 static_cast<double>(c.length);
            // With zero cycles the cosine would be 1 throughout and add itself to the constant, so
            // it is left out.
            signal[n] = static_cast<float>((c.cycles > 0 ? std::cos(angle + c.phase) : 0.0) + c.offset);
        }
        std::vector<std::complex<float>> spectrum(fft.bins());
        fft.forward(signal, spectrum);
        const auto n = static_cast<double>(c.length);
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            // Bin 0 is the plain sum of the samples: 0.75 over 32 samples gives 24.
            std::complex<double> expected = k == 0 ? c.offset * n : 0.0;
            if (c.cycles > 0 && static_cast<double>(k) == c.cycles) {
                // The Nyquist bin holds the whole cosine; any other bin half of it.
                expected += std::polar(2 * k == c.length ? n : n / 2, c.phase);
            }
            // The tolerance grows with the length because the bins do: 0.008 for 8 points, 0.512
            // for 512.
            EXPECT_NEAR(spectrum[k].real(), expected.real(), 1e-3 * n) << "bin " << k;
            EXPECT_NEAR(spectrum[k].imag(), expected.imag(), 1e-3 * n) << "bin " << k;
        }
        std::vector<float> back(c.length);
        fft.inverse(spectrum, back);
        for (std::size_t i = 0; i < c.length; ++i) EXPECT_NEAR(back[i] / n, signal[i], 1e-4) << "sample " << i;
    }
}

TEST(RealFFTTest, OddLengthsAndWrongSizesAreRefused) {
    // Zero is even but refused as well.
    const std::size_t lengths[] = {0, 1, 15};
    for (const std::size_t length : lengths) EXPECT_THROW(RealFFT{length}, std::invalid_argument) << length;
    RealFFT fft(16);
    std::vector<float> signal(16), shortSignal(15);
    // 16 samples give 16 / 2 + 1 = 9 bins, so each call below has exactly one buffer that is one
    // element short.
    std::vector<std::complex<float>> spectrum(9), shortSpectrum(8);
    EXPECT_THROW(fft.forward(shortSignal, spectrum), std::invalid_argument);
    EXPECT_THROW(fft.forward(signal, shortSpectrum), std::invalid_argument);
    EXPECT_THROW(fft.inverse(shortSpectrum, signal), std::invalid_argument);
    EXPECT_THROW(fft.inverse(spectrum, shortSignal), std::invalid_argument);
}

}  // namespace
}  // namespace platform::audio
