/*
 * Feeds synthetic 440 Hz tones through AudioConverter and compares the result sample by sample
 * with the same sine computed at the output rate. sineBuffer makes the input and expectedSine
 * gives the reference, both from one formula with amplitude 0.5, so a change to one must be made
 * in the other. The converter tests cover whole-clip conversion, block-wise streaming, refused
 * formats and mixing down to mono; a last test pins the limits of PcmBuffer itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audio/AudioConverter.h"

namespace platform::audio {
namespace {

// The offset shifts the phase by whole frames, so buffers made with offsets 0, 4800, 9600 join
// into one unbroken sine.
std::unique_ptr<PcmBuffer> sineBuffer(double frequency, double rate, std::uint32_t frames, std::uint32_t offset = 0) {
    auto buffer = PcmBuffer::create(*AudioFormat::standard(rate, 1), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer->floatChannelData(0)[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * frequency * (i + offset) / rate));
    }
    // A new buffer has a frame length of 0 whatever its capacity, so the samples written above
    // count only once the length is set.
    buffer->setFrameLength(frames);
    return buffer;
}

double expectedSine(double frequency, double rate, std::size_t i) {
    return 0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
}

TEST(AudioConverterTest, ResamplesToTheExpectedLengthAndWaveform) {
    struct Case {
        double inputRate;
        std::uint32_t inputFrames, capacity;
    };
    // The capacities cover an exact fit (1323000 frames at 44100 Hz are 30 s, hence 480000), a
    // fractional length (1000 frames at 22050 Hz give 725.6, rounded up to 726) and upsampling
    // from 8000 Hz to twice the frames.
    const Case cases[] = {{44100, 1323000, 480000}, {48000, 48000, 16000}, {22050, 1000, 726}, {8000, 8000, 16000}};
    for (const auto& c : cases) {
        auto converter = AudioConverter::create(*AudioFormat::standard(c.inputRate, 1),
                                                *AudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        const auto input = sineBuffer(440, c.inputRate, c.inputFrames);
        auto output = PcmBuffer::create(converter->outputFormat(), c.capacity);
        converter->convert(*input, *output);
        // Each input frame is fed once and the filter's tail is flushed: the output covers the input.
        const double expectedFrames = c.inputFrames * 16000.0 / c.inputRate;
        EXPECT_NEAR(output->frameLength(), std::min<double>(expectedFrames, c.capacity), 1.0) << c.inputRate;
        double worst = 0;
        // The first and last 32 frames are left out because the filter there reaches past the
        // signal's ends. The bound is written as i + 32 since frameLength() - 32 would wrap around
        // for a shorter unsigned length.
        for (std::uint32_t i = 32; i + 32 < output->frameLength(); ++i) {
            worst = std::max(worst, std::abs(output->floatChannelData(0)[i] - expectedSine(440, 16000, i)));
        }
        EXPECT_LT(worst, 2e-3) << c.inputRate;
    }
}

// Ten blocks of 4800 frames are one second at 48000 Hz, so about 16000 frames come out. Without a
// flush the filter keeps its last input for the next call, and the total may fall slightly short
// but never exceed 16000.
TEST(AudioConverterTest, StreamingKeepsTheFilterHistoryAcrossBlocks) {
    auto converter = AudioConverter::create(*AudioFormat::standard(48000, 1), *AudioFormat::standard(16000, 1));
    std::vector<float> streamed;
    for (std::uint32_t block = 0; block < 10; ++block) {
        const auto input = sineBuffer(440, 48000, 4800, block * 4800);
        auto output = PcmBuffer::create(converter->outputFormat(), 4000);
        converter->convert(*input, *output, /*flush=*/false);
        streamed.insert(streamed.end(), output->floatChannelData(0),
                        output->floatChannelData(0) + output->frameLength());
    }
    ASSERT_GT(streamed.size(), 15900u);
    ASSERT_LE(streamed.size(), 16000u);
    // No seam at the block boundaries: every sample after the filter's start follows the sine.
    double worst = 0;
    // Only the start is skipped: no flush took place, so the output has no tail computed from
    // missing input.
    for (std::size_t i = 32; i < streamed.size(); ++i) {
        worst = std::max(worst, std::abs(streamed[i] - expectedSine(440, 16000, i)));
    }
    EXPECT_LT(worst, 2e-3);
}

TEST(AudioConverterTest, ChannelCountsAndFormatChecks) {
    auto stereo = *AudioFormat::standard(16000, 2);
    auto mono = *AudioFormat::standard(16000, 1);
    auto converter = AudioConverter::create(stereo, mono);
    ASSERT_TRUE(converter);
    auto input = PcmBuffer::create(stereo, 100);
    // Both channels carry the same constant, so a mix that lost the signal would fall below the
    // 0.1 checked at frame 50.
    for (int i = 0; i < 100; ++i) input->floatChannelData(0)[i] = input->floatChannelData(1)[i] = 0.25f;
    input->setFrameLength(100);
    auto output = PcmBuffer::create(mono, 100);
    converter->convert(*input, *output);
    EXPECT_EQ(output->frameLength(), 100u);
    EXPECT_GT(output->floatChannelData(0)[50], 0.1f);

    auto wrong = PcmBuffer::create(*AudioFormat::standard(8000, 1), 10);
    EXPECT_THROW(converter->convert(*wrong, *output), AudioConverterError);
    // The formats are filled in directly so that impossible values reach create, which answers
    // with null instead of throwing.
    EXPECT_FALSE(AudioConverter::create(AudioFormat{0, 1, false}, mono));
    EXPECT_FALSE(AudioConverter::create(AudioFormat{NAN, 1, false}, mono));
    EXPECT_FALSE(AudioConverter::create(mono, AudioFormat{16000, 0, false}));
}

TEST(AudioConverterTest, MonoIsTheMeanOfTheChannels) {
    struct Case {
        const char* name;
        std::vector<float> gains;  // one 440 Hz tone of amplitude 0.5, scaled per channel
        double inputRate;
        double gain;  // of the mono tone against the tone
    };
    const Case cases[] = {
        {"stereo, one signal", {1, 1}, 16000, 1},
        {"stereo, one signal, resampled", {1, 1}, 44100, 1},
        {"stereo, opposite phase", {1, -1}, 16000, 0},
        {"stereo, one side silent", {1, 0}, 48000, 0.5},
        {"three channels", {1, 1, 1}, 16000, 1},
        {"six channels, one signal", {1, 1, 1, 1, 1, 1}, 48000, 1},
        {"four channels, two silent", {1, 0, 1, 0}, 16000, 0.5},
        {"mono", {1}, 16000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto channels = static_cast<std::uint32_t>(c.gains.size());
        const auto inputFormat = *AudioFormat::standard(c.inputRate, channels);
        auto converter = AudioConverter::create(inputFormat, *AudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        // A tenth of a second: 44100 Hz gives 4410 input frames and about 1600 output frames,
        // which fits the capacity of 1700 and passes the check for more than 1500.
        const auto frames = static_cast<std::uint32_t>(c.inputRate / 10);
        const auto tone = sineBuffer(440, c.inputRate, frames);
        auto input = PcmBuffer::create(inputFormat, frames);
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                input->floatChannelData(ch)[i] = c.gains[ch] * tone->floatChannelData(0)[i];
            }
        }
        input->setFrameLength(frames);
        // Twice: a flush starts the converter afresh, and the mix must survive that.
        for (int pass = 0; pass < 2; ++pass) {
            auto output = PcmBuffer::create(converter->outputFormat(), 1700);
            converter->convert(*input, *output);
            ASSERT_GT(output->frameLength(), 1500u);
            double worst = 0;
            for (std::uint32_t i = 32; i + 32 < output->frameLength(); ++i) {
                // The mean of the gains scales the reference: {1, 0, 1, 0} gives 2 / 4 = 0.5, and
                // {1, -1} cancels to silence.
                const double expected = c.gain * expectedSine(440, 16000, i);
                worst = std::max(worst, std::abs(output->floatChannelData(0)[i] - expected));
            }
            EXPECT_LT(worst, 2e-3) << "pass " << pass;
        }
    }
}

TEST(PcmBufferTest, CapacityLengthAndLayout) {
    auto buffer = PcmBuffer::create(*AudioFormat::make(16000, 2, true), 10);
    ASSERT_TRUE(buffer);
    // Interleaved stereo holds two 4-byte floats per frame, all reached through channel 0, which
    // is why channel 1 has no pointer of its own.
    EXPECT_EQ(buffer->format().bytesPerFrame(), 8u);
    EXPECT_NE(buffer->floatChannelData(0), nullptr);
    EXPECT_EQ(buffer->floatChannelData(1), nullptr);
    // One frame past the capacity of 10 throws and leaves the length as it was.
    EXPECT_THROW(buffer->setFrameLength(11), std::out_of_range);
    EXPECT_EQ(buffer->frameLength(), 0u);
    auto empty = PcmBuffer::create(*AudioFormat::standard(16000, 1), 0);
    ASSERT_TRUE(empty);
    EXPECT_NE(empty->floatChannelData(0), nullptr);
    EXPECT_FALSE(PcmBuffer::create(AudioFormat{16000, 0, false}, 10));
}

}  // namespace
}  // namespace platform::audio
