/*
 * Cuts fixed-length model windows out of samples, finds their active ranges and turns them into
 * waveform images. These operations keep no state between calls. Sizes and positions are checked
 * before any memory is allocated or copied, and a refused argument gives an empty result.
 */
#include "engine/Core/Audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/Core/Audio/EnergyVAD.h"
#include "support/Logging.h"

namespace sonara {
namespace {

// A finite dimension truncated to a whole number, or nothing when it does not fit 64 bits.
std::optional<std::int64_t> wholeDimension(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63, exact in double
    // Converting a double outside the 64-bit range is undefined, so this must come before the
    // cast. The upper bound is excluded because 2^63 itself does not fit, while -2^63 does.
    if (!std::isfinite(value) || value >= limit || value < -limit) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<platform::ml::MultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> audioArray,
                                                                       std::int64_t startIndex,
                                                                       std::int64_t frameLength, bool /*saveSegment*/) {
    const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
    // With no samples even index 0 is refused, so an empty input never gives an all-zero window.
    if (startIndex < 0 || startIndex >= sampleCount) {
        ferrox::Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (frameLength < 1) return std::nullopt;
    // start + length may overflow only when it is far past the samples, so the end is the sample count.
    std::int64_t endIndex = 0;
    if (__builtin_add_overflow(startIndex, frameLength, &endIndex)) endIndex = sampleCount;
    // With 10 samples, start 6 and length 8, the end 14 becomes 10: 4 samples are copied and 4
    // zeros follow.
    endIndex = std::min(endIndex, sampleCount);
    const std::int64_t copied = endIndex - startIndex;

    // Declared outside the try block so that the array outlives it; a failed creation is logged
    // and gives no window.
    std::optional<platform::ml::MultiArray> window;
    try {
        window.emplace(platform::ml::Shape{frameLength}, platform::ml::DataType::float32);
    } catch (const std::exception& error) {
        ferrox::Logging::error(error.what());
        return std::nullopt;
    }
    const auto elements = window->mutableData<float>();
    if (copied > 0) std::memcpy(elements.data(), audioArray.data() + startIndex, copied * sizeof(float));
    std::fill(elements.begin() + copied, elements.end(), 0.0f);
    return window;
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(std::span<const float> audioArray,
                                                                  std::int64_t startIndex, std::int64_t frameLength) {
    return padOrTrimAudio(audioArray, startIndex, frameLength, false);
}

std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> signal) {
    return EnergyVAD().calculateActiveChunks(signal);
}

std::optional<WaveformImage> AudioProcessor::createWaveformImage(std::span<const float> samples, double width,
                                                                 double height) {
    const auto columns = wholeDimension(width);
    const auto rows = wholeDimension(height);
    // Truncation has already happened, so a width of 0.9 counts as 0 and is refused.
    if (!columns || !rows || *columns < 1 || *rows < 1) return std::nullopt;
    std::int64_t bytesPerRow = 0, imageBytes = 0, sampleBytes = 0;
    // Only the overflow results matter here; the products are not passed on. A 640 by 480 image
    // needs 2560 bytes per row and 1228800 in all.
    if (__builtin_mul_overflow(*columns, std::int64_t{4}, &bytesPerRow) ||
        __builtin_mul_overflow(bytesPerRow, *rows, &imageBytes) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(samples.size()), std::int64_t{4}, &sampleBytes)) {
        return std::nullopt;
    }
    return WaveformImage(*columns, *rows, samples);
}

}  // namespace sonara
