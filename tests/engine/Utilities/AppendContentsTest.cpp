/*
 * Drives appendContents through a table of buffer pairs and checks its return value, the
 * destination's frame length, the log lines and the copied samples. Every row gets a fresh stereo
 * destination at 16 kHz and a source whose samples start at 10000, so a copied frame can't pass
 * for one that was already there. The log capture opens before the call and must then hold exactly
 * the row's line, or nothing.
 */
#include <gtest/gtest.h>

#include "engine/Utilities/AppendContents.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;

std::unique_ptr<PcmBuffer> filled(double rate, std::uint32_t channels, std::uint32_t capacity, std::uint32_t length,
                                  float base) {
    auto buffer = PcmBuffer::create(*AudioFormat::standard(rate, channels), capacity);
    for (std::uint32_t c = 0; c < channels; ++c) {
        // A sample encodes its channel and frame: with base 10000, frame 5 of channel 1 holds
        // 11005. Lengths up to 1000 keep the channels' values apart, and length must not exceed
        // capacity.
        for (std::uint32_t i = 0; i < length; ++i)
            buffer->floatChannelData(c)[i] = base + static_cast<float>(c * 1000 + i);
    }
    buffer->setFrameLength(length);
    return buffer;
}

TEST(AppendContentsTest, AppendContents) {
    struct Case {
        const char* name;
        double sourceRate;
        std::uint32_t sourceLength, destinationCapacity, destinationLength;
        std::int64_t start;
        std::uint32_t count;
        bool appended;
        std::uint32_t finalLength;
        const char* logLine;
    };
    // In the first row 60 frames are free, so a request for 100 is cut to 60 and still succeeds.
    // In the second, 50 + 100 runs past the 120 source frames and nothing is copied.
    const Case cases[] = {
        {"fits partly", 16000, 100, 100, 40, 0, 100, true, 100,
         "Insufficient space in buffer, reducing frame count to fit"},
        {"past the source", 16000, 120, 500, 0, 50, 100, false, 0, "Insufficient audio in buffer"},
        {"other rate", 8000, 100, 500, 0, 0, 10, false, 0, "Format mismatch"},
        {"nothing", 16000, 100, 500, 7, 0, 0, true, 7, nullptr},
        {"middle stretch", 16000, 100, 500, 3, 20, 30, true, 33, nullptr},
        {"negative start", 16000, 100, 500, 0, -1, 10, false, 0, "Insufficient audio in buffer"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log(Logging::LogLevel::debug);
        auto destination = filled(16000, 2, c.destinationCapacity, c.destinationLength, 0.5f);
        const auto source = filled(c.sourceRate, 2, c.sourceLength, c.sourceLength, 10000.0f);
        EXPECT_EQ(appendContents(*destination, *source, c.start, c.count), c.appended) << c.name;
        EXPECT_EQ(destination->frameLength(), c.finalLength) << c.name;
        if (c.logLine) EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine}) << c.name;
        else EXPECT_TRUE(log.lines().empty()) << c.name;
        // Both channels carry the appended frames, right after what was there.
        for (std::uint32_t ch = 0; c.appended && ch < 2; ++ch) {
            // In the middle stretch row, destination frame 3 must equal source frame 20, which is
            // 11020 in channel 1.
            for (std::uint32_t i = c.destinationLength; i < c.finalLength; ++i) {
                EXPECT_EQ(destination->floatChannelData(ch)[i],
                          10000.0f + static_cast<float>(ch * 1000 + c.start + (i - c.destinationLength)))
                    << c.name << " channel " << ch << " frame " << i;
            }
        }
    }
}

}  // namespace
}  // namespace sonara
