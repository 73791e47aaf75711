#include "engine/Core/Audio/SpeechEvidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <numeric>
#include <span>
#include <vector>

#include "platform/audio/RealFFT.h"

namespace sonara {
// The detector's constants and helpers keep short names that other sources of the library use as well, and a
// unity build compiles those sources into one unit: a namespace of their own keeps them apart.
namespace {
namespace evidence {

constexpr double sampleRate = 16000;
constexpr std::ptrdiff_t frameLength = 512;  // 32 ms under a Hann window
constexpr std::ptrdiff_t hop = 160;          // a frame each 10 ms

// The spectral envelope: 24 mel bands from 100 Hz to 7 kHz, each frame averaged with two on either side so
// that a steady noise's bands hold still.
constexpr std::size_t bandCount = 24;
constexpr double lowestHz = 100, highestHz = 7000;
constexpr std::ptrdiff_t smoothing = 2;
// The floor is a band's quietest tenth; twice it is taken off, leaving a tenth of it where nothing is above it.
// Bands more than 25 dB under a frame's loudest count as 25 dB under: where a steep noise (a rumble) meets the
// floor, its weak bands come and go with its level.
constexpr double floorQuantile = 0.1, floorTakenOff = 2, floorLeft = 0.1, rangeDecibels = 25;
// A frame is heard when what its bands hold above their floors comes to 3 dB over the floors' sum.
constexpr double heardDecibels = 3, silentDecibels = -80;
// A frame up to 30 ms after an onset or before an offset of 10 dB is sudden: a switched steady sound
// changes there too.
constexpr std::ptrdiff_t suddenSpan = 3;
constexpr double suddenDecibels = 10;
// Envelopes differ by more than 5 dB, root mean square over the bands.
constexpr double differentDecibels = 5;
constexpr std::ptrdiff_t changeSpan = 5, novelGap = 10, novelWindow = 150;

// Pitch: normalised autocorrelation over 40 ms, 62 to 800 Hz.
constexpr std::ptrdiff_t pitchWindow = 640, shortestPeriod = 20, longestPeriod = 258;
constexpr std::size_t correlationLength = 1024;  // holds a window and a longest period without wrapping
// Voiced: a peak of at least 0.6, the first of those within 0.9 of the highest, after a dip of 0.3 below it
// (brown noise correlates highly at every short lag, but without the dip).
constexpr double voicedPeak = 0.6, peakShare = 0.9, peakDip = 0.3;
// A glide: over 6 voiced frames the fitted pitch line rises or falls by more than 3 %, no step above 6 %
// (an octave slip), the first and last frame of each voiced stretch left out (its sound begins or ends there).
constexpr std::ptrdiff_t glideFrames = 6;
constexpr double glideRatio = 0.03, largestStep = 0.06;

using Envelope = std::array<double, bandCount>;

double decibels(double power) { return 10.0 * std::log10(power); }

double melOf(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hzOf(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangular mel filters over the bins of a frameLength transform.
std::vector<Envelope> melFilters(std::size_t bins) {
    std::array<double, bandCount + 2> edges{};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const double share = static_cast<double>(i) / static_cast<double>(bandCount + 1);
        edges[i] = hzOf(melOf(lowestHz) + share * (melOf(highestHz) - melOf(lowestHz)));
    }
    std::vector<Envelope> filters(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(frameLength);
        for (std::size_t b = 0; b < bandCount; ++b) {
            const double rising = (hz - edges[b]) / (edges[b + 1] - edges[b]);
            const double falling = (edges[b + 2] - hz) / (edges[b + 2] - edges[b + 1]);
            filters[k][b] = std::max(0.0, std::min(rising, falling));
        }
    }
    return filters;
}

// The samples of frame t, zero past the end.
std::vector<float> frameOf(std::span<const float> samples, std::ptrdiff_t t, std::ptrdiff_t length) {
    std::vector<float> frame(static_cast<std::size_t>(length), 0.0f);
    const auto start = static_cast<std::size_t>(t * hop);
    if (start < samples.size()) {
        const auto count = std::min(frame.size(), samples.size() - start);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, frame.begin());
    }
    return frame;
}

// The quantile of `values` between the nearest ranks.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const auto above = std::min(below + 1, values.size() - 1);
    return values[below] + (position - static_cast<double>(below)) * (values[above] - values[below]);
}

double distance(const Envelope& a, const Envelope& b) {
    double sum = 0;
    for (std::size_t i = 0; i < bandCount; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / bandCount);
}

// Each frame's mel band powers and its level (mean square, in decibels).
struct Spectra {
    std::vector<Envelope> bands;
    std::vector<double> level;
};

Spectra spectra(std::span<const float> samples) {
    const auto length = static_cast<std::ptrdiff_t>(samples.size());
    const std::ptrdiff_t count = length <= frameLength ? 1 : 1 + (length - frameLength) / hop;
    platform::audio::RealFFT fft(frameLength);
    const auto filters = melFilters(fft.bins());
    std::vector<float> window(frameLength);
    for (std::ptrdiff_t n = 0; n < frameLength; ++n) {
        window[static_cast<std::size_t>(n)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / frameLength));
    }
    Spectra out{std::vector<Envelope>(static_cast<std::size_t>(count)),
                std::vector<double>(static_cast<std::size_t>(count))};
    std::vector<std::complex<float>> spectrum(fft.bins());
    for (std::ptrdiff_t t = 0; t < count; ++t) {
        auto frame = frameOf(samples, t, frameLength);
        double energy = 0;
        for (std::size_t n = 0; n < frame.size(); ++n) {
            energy += static_cast<double>(frame[n]) * frame[n];
            frame[n] *= window[n];
        }
        out.level[static_cast<std::size_t>(t)] = decibels(energy / frameLength + 1e-12);
        fft.forward(frame, spectrum);
        auto& envelope = out.bands[static_cast<std::size_t>(t)];
        envelope.fill(1e-12);
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            const double power = std::norm(spectrum[k]);
            for (std::size_t b = 0; b < bandCount; ++b) envelope[b] += power * filters[k][b];
        }
    }
    return out;
}

// Each frame averaged with `smoothing` frames on either side, as if zero beyond either end.
std::vector<Envelope> smoothed(const std::vector<Envelope>& bands) {
    const auto count = static_cast<std::ptrdiff_t>(bands.size());
    std::vector<Envelope> smooth(bands.size());
    for (std::ptrdiff_t t = 0; t < count; ++t) {
        auto& out = smooth[static_cast<std::size_t>(t)];
        out.fill(0.0);
        const auto last = std::min(count - 1, t + smoothing);
        for (std::ptrdiff_t u = std::max<std::ptrdiff_t>(0, t - smoothing); u <= last; ++u) {
            for (std::size_t b = 0; b < bandCount; ++b) out[b] += bands[static_cast<std::size_t>(u)][b];
        }
        for (auto& value : out) value /= 2 * smoothing + 1;
    }
    return smooth;
}

Envelope floors(const std::vector<Envelope>& smooth) {
    Envelope floor{};
    for (std::size_t b = 0; b < bandCount; ++b) {
        std::vector<double> values(smooth.size());
        for (std::size_t t = 0; t < smooth.size(); ++t) values[t] = smooth[t][b];
        floor[b] = quantile(std::move(values), floorQuantile);
    }
    return floor;
}

// The envelope in decibels above the floor, less its mean: its shape, not its level.
Envelope shapeOf(const Envelope& smooth, const Envelope& floor) {
    Envelope clean{};
    for (std::size_t b = 0; b < bandCount; ++b) {
        clean[b] = std::max(smooth[b] - floorTakenOff * floor[b], floorLeft * floor[b]);
    }
    const double lowest = *std::max_element(clean.begin(), clean.end()) * std::pow(10.0, -rangeDecibels / 10);
    double mean = 0;
    for (auto& value : clean) mean += value = decibels(std::max(value, lowest));
    mean /= bandCount;
    for (auto& value : clean) value -= mean;
    return clean;
}

// What the spectral measures and the pitch measure share, frame by frame.
struct Frames {
    std::vector<Envelope> shape;
    std::vector<bool> heard;
    std::vector<bool> calm;  // not sudden
    std::ptrdiff_t count() const { return static_cast<std::ptrdiff_t>(shape.size()); }
};

Frames spectralFrames(std::span<const float> samples) {
    const auto [bands, level] = spectra(samples);
    const auto smooth = smoothed(bands);
    const auto floor = floors(smooth);
    const double floorPower = std::accumulate(floor.begin(), floor.end(), 1e-12);
    const auto count = static_cast<std::ptrdiff_t>(bands.size());
    Frames frames{std::vector<Envelope>(bands.size()), std::vector<bool>(bands.size()),
                  std::vector<bool>(bands.size())};
    for (std::ptrdiff_t t = 0; t < count; ++t) {
        const auto at = static_cast<std::size_t>(t);
        double above = 1e-12;
        for (std::size_t b = 0; b < bandCount; ++b) above += std::max(0.0, bands[at][b] - floor[b]);
        frames.heard[at] = decibels(above) - decibels(floorPower) > heardDecibels && level[at] > silentDecibels;
        frames.shape[at] = shapeOf(smooth[at], floor);
        bool calm = true;
        for (std::ptrdiff_t k = 1; k <= suddenSpan; ++k) {
            const auto before = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, t - k));
            const auto after = static_cast<std::size_t>(std::min(count - 1, t + k));
            calm = calm && level[at] - level[before] < suddenDecibels && level[at] - level[after] < suddenDecibels;
        }
        frames.calm[at] = calm;
    }
    return frames;
}

std::int64_t countChanging(const Frames& frames) {
    std::int64_t changing = 0;
    for (std::ptrdiff_t t = changeSpan; t + changeSpan < frames.count(); ++t) {
        const auto before = static_cast<std::size_t>(t - changeSpan), after = static_cast<std::size_t>(t + changeSpan);
        if (!frames.heard[before] || !frames.heard[static_cast<std::size_t>(t)] || !frames.heard[after]) continue;
        if (!frames.calm[before] || !frames.calm[after]) continue;
        changing += distance(frames.shape[before], frames.shape[after]) > differentDecibels;
    }
    return changing;
}

std::int64_t countNovel(const Frames& frames) {
    std::vector<std::size_t> steady;
    for (std::size_t t = 0; t < frames.shape.size(); ++t) {
        if (frames.heard[t] && frames.calm[t]) steady.push_back(t);
    }
    std::int64_t novel = 0;
    std::size_t first = 0;  // the earliest steady frame within the window of the frame looked at
    for (std::size_t i = 0; i < steady.size(); ++i) {
        const std::size_t t = steady[i];
        while (steady[first] + novelWindow < t) ++first;
        bool compared = false, alike = false;
        for (std::size_t j = first; j < i && steady[j] + novelGap <= t && !alike; ++j) {
            compared = true;
            alike = distance(frames.shape[steady[j]], frames.shape[t]) <= differentDecibels;
        }
        novel += compared && !alike;
    }
    return novel;
}

}  // namespace evidence
}  // namespace

namespace {
namespace evidence {

// The normalised autocorrelation of the pitch window at frame `start`, at lags 0 to longestPeriod, by
// transforms: the window against the window and a longest period after it.
class Correlator {
public:
    Correlator()
        : fft_(correlationLength),
          window_(correlationLength),
          reach_(correlationLength),
          windowBins_(fft_.bins()),
          reachBins_(fft_.bins()),
          products_(correlationLength),
          squares_(pitchWindow + longestPeriod + 1) {}

    // Nothing (empty) for a window without energy.
    const std::vector<double>& at(std::span<const float> samples, std::size_t start) {
        correlation_.clear();
        std::fill(window_.begin(), window_.end(), 0.0f);
        std::fill(reach_.begin(), reach_.end(), 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), pitchWindow, window_.begin());
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), pitchWindow + longestPeriod, reach_.begin());
        squares_[0] = 0;
        for (std::size_t n = 0; n + 1 < squares_.size(); ++n) {
            squares_[n + 1] = squares_[n] + static_cast<double>(reach_[n]) * reach_[n];
        }
        const double energy = squares_[pitchWindow];
        if (energy < 1e-9) return correlation_;
        fft_.forward(window_, windowBins_);
        fft_.forward(reach_, reachBins_);
        for (std::size_t k = 0; k < windowBins_.size(); ++k) windowBins_[k] = std::conj(windowBins_[k]) * reachBins_[k];
        fft_.inverse(windowBins_, products_);
        correlation_.resize(longestPeriod + 1);
        for (std::size_t lag = 0; lag < correlation_.size(); ++lag) {
            const double shifted = squares_[lag + pitchWindow] - squares_[lag];
            correlation_[lag] = products_[lag] / static_cast<double>(correlationLength) /
                                std::sqrt(energy * std::max(shifted, 0.0) + 1e-20);
        }
        return correlation_;
    }

private:
    platform::audio::RealFFT fft_;
    std::vector<float> window_, reach_;
    std::vector<std::complex<float>> windowBins_, reachBins_;
    std::vector<float> products_;
    std::vector<double> squares_;  // running sums of the reach's squares
    std::vector<double> correlation_;
};

// The pitch in Hz where the correlation shows a voice, else 0.
double pitchOf(const std::vector<double>& correlation) {
    if (correlation.empty()) return 0;
    const double highest = *std::max_element(correlation.begin() + shortestPeriod, correlation.end());
    if (highest < voicedPeak) return 0;
    double lowestBefore = *std::min_element(correlation.begin(), correlation.begin() + shortestPeriod);
    for (std::size_t lag = shortestPeriod; lag < longestPeriod; ++lag) {
        const double here = correlation[lag], before = correlation[lag - 1], after = correlation[lag + 1];
        if (here >= peakShare * highest && here >= before && here >= after && lowestBefore < here - peakDip) {
            // The peak between the lags, on the parabola through the three.
            const double curvature = before - 2 * here + after;
            const double offset = std::abs(curvature) > 1e-12 ? 0.5 * (before - after) / curvature : 0.0;
            return sampleRate / (static_cast<double>(lag) + offset);
        }
        lowestBefore = std::min(lowestBefore, here);
    }
    return 0;
}

// Each heard frame's pitch, 0 where it is not voiced.
std::vector<double> pitches(std::span<const float> samples, const std::vector<bool>& heard) {
    const auto length = static_cast<std::ptrdiff_t>(samples.size());
    constexpr std::ptrdiff_t reach = pitchWindow + longestPeriod;
    const std::ptrdiff_t count = length < reach ? 0 : 1 + (length - reach) / hop;
    std::vector<double> pitch(
        static_cast<std::size_t>(std::min<std::ptrdiff_t>(count, static_cast<std::ptrdiff_t>(heard.size()))));
    Correlator correlator;
    for (std::size_t t = 0; t < pitch.size(); ++t) {
        if (heard[t]) pitch[t] = pitchOf(correlator.at(samples, t * hop));
    }
    return pitch;
}

std::int64_t countGliding(const std::vector<double>& pitch) {
    const auto count = static_cast<std::ptrdiff_t>(pitch.size());
    std::vector<bool> gliding(pitch.size());
    constexpr double middle = (glideFrames - 1) / 2.0;
    double spread = 0;
    for (std::ptrdiff_t k = 0; k < glideFrames; ++k) {
        const double offset = static_cast<double>(k) - middle;
        spread += offset * offset;
    }
    for (std::ptrdiff_t start = 0; start < count;) {
        if (pitch[static_cast<std::size_t>(start)] <= 0) {
            ++start;
            continue;
        }
        std::ptrdiff_t end = start;
        while (end < count && pitch[static_cast<std::size_t>(end)] > 0) ++end;
        for (std::ptrdiff_t first = start + 1; first + glideFrames <= end - 1; ++first) {
            std::array<double, glideFrames> logs{};
            for (std::ptrdiff_t k = 0; k < glideFrames; ++k)
                logs[k] = std::log(pitch[static_cast<std::size_t>(first + k)]);
            bool slips = false;
            for (std::ptrdiff_t k = 1; k < glideFrames; ++k)
                slips = slips || std::abs(logs[k] - logs[k - 1]) > largestStep;
            if (slips) continue;
            const double mean = std::accumulate(logs.begin(), logs.end(), 0.0) / glideFrames;
            double slope = 0;
            for (std::ptrdiff_t k = 0; k < glideFrames; ++k)
                slope += (static_cast<double>(k) - middle) * (logs[k] - mean);
            slope /= spread;
            if (std::abs(slope) * (glideFrames - 1) > glideRatio) {
                std::fill_n(gliding.begin() + first, glideFrames, true);
            }
        }
        start = end;
    }
    return std::count(gliding.begin(), gliding.end(), true);
}

}  // namespace evidence
}  // namespace

SpeechEvidence SpeechEvidence::of(std::span<const float> samples) {
    if (samples.empty()) return {};
    const auto frames = evidence::spectralFrames(samples);
    return {evidence::countChanging(frames), evidence::countNovel(frames),
            evidence::countGliding(evidence::pitches(samples, frames.heard))};
}

}  // namespace sonara
