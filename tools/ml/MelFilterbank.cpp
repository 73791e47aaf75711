/*
 * Places triangle edges evenly on the mel scale, converts them back to Hz, and samples each
 * triangle at the frequencies of the FFT bins.
 */
#include "tools/ml/MelFilterbank.h"

#include <algorithm>
#include <cmath>

namespace tools::ml {
namespace {

constexpr double linearStep = 200.0 / 3.0;  // Hz per mel below the break
constexpr double breakHz = 1000.0;
constexpr double breakMel = breakHz / linearStep;
// The scale reaches 15 mel at 1000 Hz and takes 27 more to 6400 Hz, so hzToMel(6400) is 42. Both
// conversions use these constants and remain each other's inverse.
const double logStep = std::log(6.4) / 27.0;

double hzToMel(double hz) { return hz < breakHz ? hz / linearStep : breakMel + std::log(hz / breakHz) / logStep; }

double melToHz(double mel) {
    return mel < breakMel ? mel * linearStep : breakHz * std::exp(logStep * (mel - breakMel));
}

}  // namespace

std::vector<float> slaneyMelFilterbank(double sampleRate, std::size_t nFFT, std::size_t nMels) {
    const std::size_t bins = nFFT / 2 + 1;
    std::vector<double> binHz(bins);
    for (std::size_t k = 0; k < bins; ++k) binHz[k] = double(k) * sampleRate / double(nFFT);

    // nMels + 2 band edges, evenly spaced in mel between 0 Hz and the Nyquist frequency.
    const double topMel = hzToMel(sampleRate / 2.0);
    std::vector<double> edges(nMels + 2);
    // Triangle m spans edges m to m + 2, so neighbours overlap; 80 mels need 82 edges.
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = melToHz(topMel * double(i) / double(nMels + 1));

    std::vector<float> weights(nMels * bins);
    for (std::size_t m = 0; m < nMels; ++m) {
        const double lowWidth = edges[m + 1] - edges[m];
        const double highWidth = edges[m + 2] - edges[m + 1];
        const double area = 2.0 / (edges[m + 2] - edges[m]);
        for (std::size_t k = 0; k < bins; ++k) {
            const double rising = (binHz[k] - edges[m]) / lowWidth;
            const double falling = (edges[m + 2] - binHz[k]) / highWidth;
            // The lower slope wins, and a negative one, outside the triangle, becomes 0. For edges
            // 100, 200 and 300 Hz the peak is 2 / 200 = 0.01, and a bin at 150 Hz gets 0.5 * 0.01
            // = 0.005.
            weights[m * bins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
    return weights;
}

}  // namespace tools::ml
