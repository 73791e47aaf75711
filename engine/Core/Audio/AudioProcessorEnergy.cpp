// AudioProcessor's energy measures and energy-based voice tests. They run on every live buffer, so
// each measure is one pass of SIMD lanes over the samples in place.
#include "engine/Core/Audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <experimental/simd>
#include <limits>

namespace sonara {
namespace {

namespace stdx = std::experimental;
using Lanes = stdx::native_simd<float>;
constexpr std::size_t kLanes = Lanes::size();

float sumOfSquares(std::span<const float> signal) {
    // Two accumulators keep the adds independent; the float sums are what the measure specifies.
    Lanes first = 0.0f, second = 0.0f;
    std::size_t i = 0;
    for (; i + 2 * kLanes <= signal.size(); i += 2 * kLanes) {
        const Lanes a(signal.data() + i, stdx::element_aligned);
        const Lanes b(signal.data() + i + kLanes, stdx::element_aligned);
        first += a * a;
        second += b * b;
    }
    float sum = stdx::reduce(first + second);
    for (; i < signal.size(); ++i) sum += signal[i] * signal[i];
    return sum;
}

float rootMeanSquare(std::span<const float> signal) {
    if (signal.empty()) return 0.0f;
    return std::sqrt(sumOfSquares(signal) / static_cast<float>(signal.size()));
}

// The largest and smallest magnitude; both 0 for no samples.
std::pair<float, float> magnitudeBounds(std::span<const float> signal) {
    if (signal.empty()) return {0.0f, 0.0f};
    Lanes largest = 0.0f, smallest = std::numeric_limits<float>::infinity();
    std::size_t i = 0;
    for (; i + kLanes <= signal.size(); i += kLanes) {
        const Lanes magnitude = stdx::abs(Lanes(signal.data() + i, stdx::element_aligned));
        largest = stdx::max(largest, magnitude);
        smallest = stdx::min(smallest, magnitude);
    }
    float high = stdx::hmax(largest), low = stdx::hmin(smallest);
    for (; i < signal.size(); ++i) {
        const float magnitude = std::fabs(signal[i]);
        high = std::max(high, magnitude);
        low = std::min(low, magnitude);
    }
    return {high, low};
}

}  // namespace

AudioProcessor::Energy AudioProcessor::calculateEnergy(std::span<const float> signal) {
    const auto [high, low] = magnitudeBounds(signal);
    return {rootMeanSquare(signal), high, low};
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> signal) { return rootMeanSquare(signal); }

float AudioProcessor::calculateRelativeEnergy(std::span<const float> signal, std::optional<float> reference) {
    constexpr float referenceFloor = 1e-8f;
    constexpr float defaultReference = 0.001f;
    float level = defaultReference;
    if (reference) level = std::isnan(*reference) ? referenceFloor : std::max(*reference, referenceFloor);
    const float referenceDecibels = 20.0f * std::log10(level);
    const float decibels = 20.0f * std::log10(rootMeanSquare(signal));
    float relative = (decibels - referenceDecibels) / (0.0f - referenceDecibels);
    if (relative > 1.0f) relative = 1.0f;
    if (!(relative >= 0.0f)) relative = 0.0f;
    return relative;
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples,
                                                                 std::int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
    const auto sampleCount = static_cast<std::int64_t>(signal.size());
    std::int64_t lastStart = 0;
    if (chunkCount < 0 || frameLengthSamples < 1) return {};
    if (chunkCount > 0 &&
        (__builtin_mul_overflow(chunkCount - 1, frameLengthSamples, &lastStart) || lastStart > sampleCount)) {
        return {};
    }
    std::vector<bool> decisions;
    decisions.reserve(static_cast<std::size_t>(chunkCount));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
        const std::int64_t start = i * frameLengthSamples;
        // Each start lies within the signal; the end is cut at the signal's end (a sum too large for
        // 64 bits is past it), and a negative overlap shortens the stretch but never below empty.
        std::int64_t end = 0;
        if (__builtin_add_overflow(start, frameLengthSamples, &end) ||
            __builtin_add_overflow(end, frameOverlapSamples, &end)) {
            end = sampleCount;
        }
        end = std::clamp(end, start, sampleCount);
        const auto stretch = signal.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        decisions.push_back(rootMeanSquare(stretch) > energyThreshold);
    }
    return decisions;
}

bool AudioProcessor::isVoiceDetected(std::span<const float> relativeEnergies, float nextBufferInSeconds,
                                     float silenceThreshold) {
    constexpr float blockDuration = 0.1f;
    constexpr std::size_t uncheckedTail = 10;
    constexpr float int64Limit = 9223372036854775808.0f;  // 2^63, exact in float
    const float blocks = nextBufferInSeconds / blockDuration;
    // A count that cannot be taken as a whole number is refused before it is converted.
    if (!std::isfinite(blocks) || blocks >= int64Limit || blocks < -int64Limit) return false;
    const auto wanted = static_cast<std::int64_t>(blocks);
    const std::size_t recentCount = wanted <= 0 ? 0
                                                : static_cast<std::size_t>(
                                                      std::min<std::uint64_t>(wanted, relativeEnergies.size()));
    const auto recent = relativeEnergies.last(recentCount);
    // All but the newest ten when more than twenty are recent, else at most the first ten.
    const std::size_t checked = recent.size() > 2 * uncheckedTail ? recent.size() - uncheckedTail
                                                                  : std::min(recent.size(), uncheckedTail);
    return std::any_of(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(checked),
                       [silenceThreshold](float value) { return value > silenceThreshold; });
}

}  // namespace sonara
