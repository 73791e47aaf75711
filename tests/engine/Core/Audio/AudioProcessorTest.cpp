/*
 * Exercises the two `AudioProcessor` functions that turn samples into other buffers: `padOrTrim`,
 * which cuts a fixed-length window, and `createWaveformImage`, which lays the raw bytes of the
 * samples out as pixels. Input comes mostly from `ramp`, whose values identify their own position,
 * so a shifted copy shows up as a wrong number. Failures are expected as empty optionals, and for
 * a bad start index also as a single log entry read through `LogCapture`.
 */
#include "engine/Core/Audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using testing::LogCapture;

// Compared as the complete log output, so a changed message or a second entry fails the test.
const std::string kOutside = "startIndex is outside the buffer size";

// 1, 2, 3, ... so every copied element names the sample it came from.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    // Floats hold whole numbers exactly up to 2^24, so values stay distinct at the largest count
    // used here, 600000.
    std::iota(samples.begin(), samples.end(), 1.0f);
    return samples;
}

// The window has exactly `length` elements, whatever the input holds. Elements copied are the
// smaller of `length` and the samples left after `start`: 600000 samples from 480000 leave 120000,
// and the other 360000 elements are zero.
TEST(AudioProcessorTest, PadOrTrimCopiesTheWindowAndPadsTheEndWithZeros) {
    struct Case {
        std::size_t sampleCount;
        std::int64_t start;
        std::int64_t length;
        std::int64_t copied;
    };
    const std::vector<Case> cases = {
        {100, 0, 480000, 100},
        {600000, 0, 480000, 480000},
        {600000, 480000, 480000, 120000},
        {600000, 599999, 480000, 1},
        {10, 3, 4, 4},
        {10, 9, 1, 1},
        // start + length past 64 bits still ends at the last sample
        {10, 5, std::numeric_limits<std::int64_t>::max(), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleCount) + " samples from " + std::to_string(c.start));
        // Only the case with the largest 64-bit length exceeds this limit, so it alone takes the
        // allocation-failure branch and its `copied` value is not checked.
        if (c.length > 1'000'000) {
            // Far too large to allocate: the creation failure is an absent window, not a crash.
            LogCapture log(Logging::LogLevel::none);
            EXPECT_FALSE(AudioProcessor::padOrTrimAudio(ramp(c.sampleCount), c.start, c.length, false));
            continue;
        }
        const auto samples = ramp(c.sampleCount);
        // Capturing from debug level up shows that a successful call logs nothing, not just no
        // errors.
        LogCapture log(Logging::LogLevel::debug);
        const auto window = AudioProcessor::padOrTrimAudio(samples, c.start, c.length, false);
        ASSERT_TRUE(window);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(window->shape(), platform::ml::Shape{c.length});
        EXPECT_EQ(window->dataType(), platform::ml::DataType::float32);
        const auto elements = window->data<float>();
        for (std::int64_t i = 0; i < c.length; ++i) {
            // Sample k of the ramp holds k + 1, so element i must be start + i + 1. From start 3
            // the first element is 4.
            const float expected = i < c.copied ? static_cast<float>(c.start + i + 1) : 0.0f;
            if (elements[i] != expected) {
                ADD_FAILURE() << "element " << i << " is " << elements[i] << ", expected " << expected;
                // One report is enough: a window shifted by one would otherwise fail for hundreds
                // of thousands of elements.
                break;
            }
        }
    }
}

// A valid start satisfies 0 <= start < sample count. A start equal to the count is therefore
// refused, and empty input has no valid start, not even 0.
TEST(AudioProcessorTest, PadOrTrimRefusesStartsOutsideTheSamplesWithOneErrorLine) {
    struct Case {
        std::size_t sampleCount;
        std::int64_t start;
    };
    const std::vector<Case> cases = {{100, 100}, {100, -1}, {0, 0}, {0, 5}, {0, -1}, {100, 1000}};
    for (const auto& c : cases) {
        LogCapture log(Logging::LogLevel::error);
        AudioProcessor processor;
        // Goes through the member function, while the other tests call the static
        // `padOrTrimAudio`. Both must refuse the same way.
        EXPECT_FALSE(processor.padOrTrim(ramp(c.sampleCount), c.start, 480000)) << c.start;
        EXPECT_EQ(log.lines(), std::vector<std::string>{kOutside}) << c.sampleCount << " samples, start " << c.start;
    }
    // Below the error threshold the refusal stays silent.
    LogCapture quiet(Logging::LogLevel::none);
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio({}, 0, 16, true));
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(AudioProcessorTest, PadOrTrimIgnoresSaveSegmentAndRefusesEmptyWindows) {
    const auto samples = ramp(1000);
    const auto saved = AudioProcessor::padOrTrimAudio(samples, 200, 1500, true);
    const auto unsaved = AudioProcessor::padOrTrimAudio(samples, 200, 1500, false);
    ASSERT_TRUE(saved && unsaved);
    // Two calls must return windows with separate storage, so writing into one cannot change the
    // other.
    EXPECT_FALSE(saved->sharesStorageWith(*unsaved));
    EXPECT_TRUE(std::ranges::equal(saved->data<float>(), unsaved->data<float>()));

    // The start is valid here, so it is the length alone that causes the refusal.
    for (const std::int64_t length : {0, -1, -480000}) {
        EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 0, length, false)) << length;
    }
}

// A processor that replaces the window: the pipeline reaches it through the interface.
class FixedWindowProcessor : public AudioProcessor {
public:
    // Ignores the samples and the start, and fills the window with a value that zero padding could
    // not produce.
    std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float>, std::int64_t,
                                                      std::int64_t frameLength) override {
        platform::ml::MultiArray window({frameLength}, platform::ml::DataType::float32);
        window.fill(0.5f);
        return window;
    }
};

TEST(AudioProcessorTest, PadOrTrimIsOverridableThroughTheInterface) {
    std::unique_ptr<AudioProcessing> processing = std::make_unique<FixedWindowProcessor>();
    // The base implementation refuses empty samples at start 0, so getting a window at all already
    // shows that the override was called through the interface pointer.
    const auto window = processing->padOrTrim({}, 0, 4);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->data<float>()[3], 0.5f);
}

// Each pixel is the four bytes of one float, not a drawn curve. 1.0f is 0x3F800000, stored low
// byte first as 0, 0, 128, 63. A width of 2 gives 8 bytes per row.
TEST(AudioProcessorTest, WaveformImageShowsSampleBytesAsPixels) {
    const auto image = AudioProcessor::createWaveformImage(std::vector<float>{0.0f, 1.0f}, 2.0, 1.0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 2);
    EXPECT_EQ(image->height(), 1);
    EXPECT_EQ(image->bytesPerRow(), 8);
    EXPECT_EQ(WaveformImage::bitsPerComponent, 8);
    EXPECT_EQ(WaveformImage::bitsPerPixel, 32);
    EXPECT_EQ(image->pixel(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(image->pixel(1, 0), (std::array<std::uint8_t, 4>{0, 0, 128, 63}));
    EXPECT_EQ(image->bytes(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 128, 63}));
    // Coordinates are zero-based, so x = 2 is the first column outside a width of 2. Both too
    // large and negative coordinates throw.
    EXPECT_THROW(image->pixel(2, 0), std::out_of_range);
    EXPECT_THROW(image->pixel(0, -1), std::out_of_range);
}

TEST(AudioProcessorTest, WaveformImageSizesAndMissingSamples) {
    struct Case {
        double width;
        double height;
        std::size_t sampleCount;
        bool created;
        std::int64_t columns;
        std::int64_t rows;
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The limits apply at successive steps. 1e19 exceeds the 64-bit maximum of about 9.2e18 by
    // itself, 3e18 fits but its row of 1.2e19 bytes does not, and 1e10 by 1e10 has rows that fit
    // but needs 4e20 bytes in total.
    const std::vector<Case> cases = {
        {3.9, 2.2, 6, true, 3, 2},  // fractions are dropped
        {4, 4, 3, true, 4, 4},      // fewer samples than pixels: the rest are zero
        {2, 1, 10, true, 2, 1},     // more samples than pixels: the rest are not shown
        {0.5, 1, 4, false, 0, 0},   // width below 1 once truncated
        {1, 0, 4, false, 0, 0},       {-2, 1, 4, false, 0, 0},   {nan, 1, 4, false, 0, 0},
        {1, inf, 4, false, 0, 0},     {1e19, 1, 4, false, 0, 0},  // does not fit 64 bits
        {3e18, 1, 4, false, 0, 0},                                // 4 * width does not
        {1e10, 1e10, 4, false, 0, 0},                             // the image's bytes do not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto samples = ramp(c.sampleCount);
        const auto image = AudioProcessor::createWaveformImage(samples, c.width, c.height);
        ASSERT_EQ(image.has_value(), c.created);
        // A refused size has no pixels to compare, so the zero columns and rows in those cases are
        // placeholders.
        if (!image) continue;
        EXPECT_EQ(image->width(), c.columns);
        EXPECT_EQ(image->height(), c.rows);
        const auto bytes = image->bytes();
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(c.columns * c.rows * 4));
        for (std::int64_t p = 0; p < c.columns * c.rows; ++p) {
            std::array<std::uint8_t, 4> expected{};
            // Pixels beyond the last sample keep the zeros of `expected`. In the 4 by 4 case only
            // pixels 0 to 2 carry samples.
            if (p < static_cast<std::int64_t>(c.sampleCount)) std::memcpy(expected.data(), &samples[p], 4);
            // Samples fill the image row by row. With 3 columns, sample 4 is at x = 1, y = 1.
            EXPECT_EQ(image->pixel(p % c.columns, p / c.columns), expected) << "pixel " << p;
            // Also checks that rows follow each other without padding, since pixel p must begin at
            // byte p * 4.
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + p * 4)) << "pixel " << p;
        }
    }
}

}  // namespace
}  // namespace sonara
