/*
 * Checks the path from audio files to 16 kHz mono samples: reading, cutting by time, mixing
 * channels, resampling, repairing damaged data and reporting errors. Most tests write a small file
 * into the fixture's folder, load it as a buffer or as a float array, and compare lengths, samples
 * and captured log lines with worked values. The mixing and copying tests skip the files and build
 * buffers by hand. Captures are cleared or replaced between steps so that a line is credited to
 * the load that wrote it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

namespace fixtures = parlo::fixtures;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;
using ChannelMode = AudioInputConfig::ChannelMode;
using sonara::testing::LogCapture;

// GoogleTest makes a new fixture object for each test, so each one works with its own folder
// object and writes the files it needs itself.
class AudioFileLoadingTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return folder_.file(name); }

    // Matches whole lines, so a changed digit or unit in a log message fails the test.
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    parlo::testing::TestFolder folder_;
};

// Rises from -0.5 to just under 0.5 over 40000 frames and then starts again. Within one rise the
// samples all differ, so a cut that is off by a frame shows up.
fixtures::Audio ramp(std::size_t frames) {
    fixtures::Audio audio{16000, 1, {}};
    for (std::size_t i = 0; i < frames; ++i)
        audio.interleaved.push_back(static_cast<float>(i % 40000) / 40000.0f - 0.5f);
    return audio;
}

// Needs at least one channel, and each channel must be as long as the first, because that length
// sets both the capacity and the frame count.
AudioBufferPtr makeBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    AudioBufferPtr buffer = PcmBuffer::create(*AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
                                              static_cast<std::uint32_t>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData(static_cast<std::uint32_t>(c)));
    }
    // Creating the buffer only sets its capacity. The frame length has to be set as well, since
    // readers such as channel() go by it.
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    return buffer;
}

// Copies the valid frames out, so the result stays the same even if the buffer is cleared later.
std::vector<float> channel(const PcmBuffer& buffer, std::uint32_t index = 0) {
    return {buffer.floatChannelData(index), buffer.floatChannelData(index) + buffer.frameLength()};
}

TEST_F(AudioFileLoadingTest, SixteenKilohertzMonoIsReadDirectlyAndCutExactly) {
    const auto source = ramp(48000);
    // Float samples at the target rate need neither rounding nor resampling, which is what allows
    // the exact comparison below.
    fixtures::writeWav(file("mono.wav"), source, fixtures::WavEncoding::float32);
    // At 16000 frames per second, 1.5 to 2.0 seconds is frames 24000 to 32000, which makes 8000
    // frames.
    const auto buffer = AudioProcessor::loadAudio(file("mono.wav"), ChannelMode::sumChannels(), 1.5, 2.0);
    ASSERT_EQ(buffer->frameLength(), 8000u);
    EXPECT_EQ(channel(*buffer),
              std::vector<float>(source.interleaved.begin() + 24000, source.interleaved.begin() + 32000));
    // No end means the file's end, an end past it is cut to it, and no start means 0.
    EXPECT_EQ(AudioProcessor::loadAudio(file("mono.wav"), ChannelMode::sumChannels(), 2.5)->frameLength(), 8000u);
    EXPECT_EQ(
        AudioProcessor::loadAudio(file("mono.wav"), ChannelMode::sumChannels(), std::nullopt, 99.0)->frameLength(),
        48000u);
}

TEST_F(AudioFileLoadingTest, ConvertedFilesHaveTheExpectedLengthsAndLogLines) {
    fixtures::writeWav(file("stereo.wav"), fixtures::sine(440, 60, 44100, 2));
    fixtures::writeWav(file("short.wav"), fixtures::sine(440, 1000.0 / 22050, 22050, 1));
    LogCapture log(Logging::LogLevel::debug);
    const auto stereo = AudioProcessor::loadAudio(file("stereo.wav"), ChannelMode::sumChannels());
    // 60 seconds at 44100 is 2646000 frames in the source and 960000 at 16000. The log shows the
    // work split into two pieces of 30 seconds.
    EXPECT_EQ(stereo->frameLength(), 960000u);
    EXPECT_EQ(stereo->format(), (AudioFormat{16000, 1, false}));
    EXPECT_TRUE(contains(log.lines(), "Resampling 0.00s - 30.00s"));
    EXPECT_TRUE(contains(log.lines(), "Resampling 30.00s - 60.00s"));
    EXPECT_TRUE(contains(log.lines(),
                         "Audio source details - Sample Rate: 44100.0 Hz, Channel Count: 2, Frame Length: 2646000, "
                         "Duration: 60.0s"));
    EXPECT_TRUE(contains(log.lines(),
                         "Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 960000, "
                         "Duration: 60.0s"));

    log.clear();
    const auto small = AudioProcessor::loadAudio(file("short.wav"), ChannelMode::sumChannels());
    // 1000 frames at 22050 Hz correspond to 725.62 at 16000. The capacity is rounded up to 726,
    // but the converted audio has 725 frames.
    EXPECT_EQ(small->frameLength(), 725u);
    EXPECT_TRUE(contains(log.lines(), "Resampling 0.05 seconds of audio"));
    EXPECT_TRUE(
        contains(log.lines(),
                 "Rounding buffer frame capacity from 725.6235827664399 to 726.0 to better fit new sample rate"));
}

TEST_F(AudioFileLoadingTest, PiecesJoinWithoutRepeatsOrGaps) {
    fixtures::writeWav(file("tone.wav"), fixtures::sine(440, 3, 44100, 1, 0.5f), fixtures::WavEncoding::float32);
    // Reads of one second: each piece is converted on its own and must continue the last one.
    const auto buffer = AudioProcessor::loadAudio(file("tone.wav"), ChannelMode::sumChannels(), std::nullopt,
                                                  std::nullopt, 44100u);
    ASSERT_EQ(buffer->frameLength(), 48000u);
    double worstInside = 0, worstAtSeams = 0;
    // The first and last 32 frames of the whole result are left out of the comparison.
    for (std::uint32_t i = 32; i < 48000 - 32; ++i) {
        // The ideal tone is computed at the output rate, so a delay also counts as an error: a
        // shift of one sample alone could be off by about 0.086, more than either limit allows.
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0);
        const double error = std::abs(buffer->floatChannelData(0)[i] - expected);
        // One second of input gives 16000 output frames, so the seams lie at multiples of 16000.
        // Frames within 32 of a seam are judged by the looser limit.
        const bool nearSeam = (i % 16000) < 32 || (i % 16000) > 16000 - 32;
        (nearSeam ? worstAtSeams : worstInside) = std::max(nearSeam ? worstAtSeams : worstInside, error);
    }
    EXPECT_LT(worstInside, 2e-3);
    // A repeated stretch would put samples a whole period off at the seams.
    EXPECT_LT(worstAtSeams, 0.05);
}

TEST_F(AudioFileLoadingTest, ConvertToMono) {
    const std::vector<float> left{0.1f, -0.4f, 0.2f, 0.0f}, right{0.3f, 0.2f, -0.6f, 0.1f};
    struct Case {
        const char* name;
        ChannelMode mode;
        std::vector<std::vector<float>> channels;
        std::vector<float> expected;
        bool logsDefault;
    };
    const std::vector<float> negated{-0.1f, 0.4f, -0.2f, 0.0f};
    // A single channel index that is too high or negative falls back to the first channel without
    // a log line, while a list with no usable index does so and logs it. Listing channel 1 twice
    // must not double it. Opposite channels add up to pure silence, which has a peak of 0 and must
    // still give zeros.
    const Case cases[] = {
        {"specific out of range", ChannelMode::specificChannel(5), {left, right}, left, false},
        {"specific negative", ChannelMode::specificChannel(-1), {left, right}, left, false},
        {"specific second", ChannelMode::specificChannel(1), {left, right}, right, false},
        {"no valid index", ChannelMode::sumChannels(std::vector<std::int64_t>{7, 9}), {left, right}, left, true},
        {"repeated index", ChannelMode::sumChannels(std::vector<std::int64_t>{1, 1}), {left, right}, right, false},
        {"opposite channels", ChannelMode::sumChannels(), {left, negated}, {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        LogCapture log(Logging::LogLevel::debug);
        const auto mono = AudioProcessor::convertToMono(makeBuffer(16000, c.channels), c.mode);
        ASSERT_TRUE(mono) << c.name;
        ASSERT_EQ(mono->format().channelCount, 1u) << c.name;
        const auto samples = channel(*mono);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(samples[i], c.expected[i], 1e-6) << c.name << " " << i;
        EXPECT_EQ(contains(log.lines(), "No valid channel indices provided, defaulting to first channel"),
                  c.logsDefault)
            << c.name;
    }
    // Summing all channels keeps the loudest channel's peak.
    const auto summed = channel(
        *AudioProcessor::convertToMono(makeBuffer(16000, {left, right}), ChannelMode::sumChannels()));
    // The plain sums are 0.4, -0.2, -0.4 and 0.1, with a peak of 0.4, while the right channel
    // alone peaks at 0.6. Scaling by 0.6 / 0.4 = 1.5 turns the third sample into -0.6. The
    // comparison by magnitude keeps the sign of the sample it finds.
    EXPECT_NEAR(*std::max_element(summed.begin(), summed.end(),
                                  [](float a, float b) { return std::abs(a) < std::abs(b); }),
                -0.6f * (0.4f / 0.4f), 1e-6);
    const auto mono = makeBuffer(16000, {left});
    // Mono input is handed back as the same buffer, and the channel index is not looked at.
    EXPECT_EQ(AudioProcessor::convertToMono(mono, ChannelMode::specificChannel(3)), mono);
}

TEST_F(AudioFileLoadingTest, ConvertBufferToArrayCopiesInChunksAndClears) {
    std::vector<float> values(2500);
    // Values start at 1, so a zero in the buffer afterwards can only mean that it was cleared.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 1;
    auto buffer = makeBuffer(16000, {values});
    // 2500 values in chunks of 1024 take two full chunks and one of 452, so the short last chunk
    // is covered too. A chunk size of 0 gives an empty array.
    EXPECT_EQ(AudioProcessor::convertBufferToArray(*buffer, 1024), values);
    EXPECT_EQ(channel(*buffer), std::vector<float>(2500, 0.0f));
    EXPECT_TRUE(AudioProcessor::convertBufferToArray(*makeBuffer(16000, {values}), 0).empty());
}

TEST_F(AudioFileLoadingTest, LongFilesLoadInSegments) {
    fixtures::Audio silence{16000, 1, std::vector<float>(1500 * 16000, 0.0f)};
    // Only the very last sample is not silent, so finding it proves that the final segment was
    // read to its end.
    silence.interleaved.back() = 0.25f;
    fixtures::writeWav(file("long.wav"), silence);
    LogCapture log(Logging::LogLevel::debug);
    const auto samples = AudioProcessor::loadAudioAsFloatArray(file("long.wav"), ChannelMode::sumChannels());
    ASSERT_EQ(samples.size(), 1500u * 16000u);
    EXPECT_NEAR(samples.back(), 0.25f, 1e-4);
    std::vector<std::string> segments;
    for (const auto& line : log.lines()) {
        if (line.starts_with("Audio buffer details")) segments.push_back(line.substr(line.find("Frame Length")));
    }
    // 1500 seconds are loaded as 600, 600 and 300, and 600 seconds at 16000 Hz are 9600000 frames.
    EXPECT_EQ(segments, (std::vector<std::string>{"Frame Length: 9600000, Duration: 600.0s",
                                                  "Frame Length: 9600000, Duration: 600.0s",
                                                  "Frame Length: 4800000, Duration: 300.0s"}));
    log.clear();
    // A start after the end gives an empty array here, whereas loadAudio throws for the same
    // mistake. No buffer line may be logged either.
    EXPECT_TRUE(
        AudioProcessor::loadAudioAsFloatArray(file("long.wav"), ChannelMode::sumChannels(), 700.0, 650.0).empty());
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("Audio buffer details")) << line;
}

TEST_F(AudioFileLoadingTest, RealAndCompressedFilesLoadToTheirLengths) {
    const auto jfk = AudioProcessor::loadAudioAsFloatArray(std::string(PARLO_SHARED_DATA) + "/whisper-assets/jfk.flac",
                                                           ChannelMode::sumChannels());
    // 176000 samples are 11 seconds at 16000 Hz.
    EXPECT_NEAR(static_cast<double>(jfk.size()), 176000, 1);
    fixtures::encode(file("tone.mp3"), fixtures::sine(440, 2, 44100, 2), "libmp3lame", 128000);
    fixtures::encode(file("tone.opus"), fixtures::sine(440, 2, 48000, 1), "libopus", 64000);
    for (const auto* name : {"tone.mp3", "tone.opus"}) {
        const auto samples = AudioProcessor::loadAudioAsFloatArray(file(name), ChannelMode::sumChannels());
        // Two seconds make 32000 samples. Lossy codecs work in whole frames and may add padding,
        // so up to 1000 samples, or 62.5 ms, of difference is accepted.
        EXPECT_NEAR(static_cast<double>(samples.size()), 32000, 1000) << name;
    }
}

TEST_F(AudioFileLoadingTest, DamagedFilesAreRepairedAsTheyAreReadAndSaySoOnce) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    auto direct = ramp(8000);
    direct.interleaved[100] = nan;
    direct.interleaved[5000] = -infinity;
    direct.interleaved[6000] = 1e30f;
    fixtures::writeWav(file("direct.wav"), direct, fixtures::WavEncoding::float32);
    auto converted = fixtures::sine(440, 1, 44100, 2);
    // In interleaved stereo this is the right channel of frame 20000. The left sample of that
    // frame stays good, and the remark counts one sample.
    converted.interleaved[2 * 20000 + 1] = nan;
    fixtures::writeWav(file("converted.wav"), converted, fixtures::WavEncoding::float32);
    fixtures::encode(file("damaged.m4a"), fixtures::sine(440, 2, 44100, 2), "aac", 128000);
    fixtures::damagePackets(file("damaged.m4a"), {44}, 0xAF);

    const auto whole = [](const std::string& path) {
        return AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels());
    };
    const auto buffered = [](const std::string& path) {
        return channel(*AudioProcessor::loadAudio(path, ChannelMode::sumChannels()));
    };
    struct Case {
        std::string name;
        std::function<std::vector<float>(const std::string&)> load;
        std::size_t length;
        std::string remark;  // after the path and ": "
    };
    // The damaged file keeps 86 * 1024 = 88064 frames, which is about 31950.7 at 16 kHz. The table
    // uses both ways of loading, and each has to repair the data and report it in a single line.
    const Case cases[] = {
        {"direct.wav", whole, 8000, "3 samples were NaN, infinite or out of range and were read as 0"},
        {"converted.wav", buffered, 16000, "1 sample was NaN, infinite or out of range and was read as 0"},
        // 86 of the 87 frames of 1024 samples, at 44.1 kHz.
        {"damaged.m4a", whole, 31951, "1 frame could not be decoded and was skipped, at 0:01.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(Logging::LogLevel::info);
        const auto samples = c.load(file(c.name));
        EXPECT_EQ(samples.size(), c.length);
        // In the resampled file a NaN that reached the filter would spread to the samples around
        // it, so finite output shows that it was replaced beforehand.
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }));
        EXPECT_EQ(log.lines(file(c.name)), std::vector<std::string>{file(c.name) + ": " + c.remark});
    }
    const auto samples = whole(file("direct.wav"));
    EXPECT_EQ(samples[100], 0.0f);
    // The neighbour of a repaired sample keeps its exact value, so the repair touches the bad
    // sample alone.
    EXPECT_EQ(samples[101], direct.interleaved[101]);
    EXPECT_EQ(samples[5000], 0.0f);
    EXPECT_EQ(samples[6000], 0.0f);
}

TEST_F(AudioFileLoadingTest, RepairsAreOneLineEachToTheHandlerElseTheLog) {
    using Repairs = platform::audio::AudioFile::Repairs;
    struct Case {
        const char* name;
        Repairs repairs;
        std::vector<std::string> lines;
    };
    // Made by a call: for a table brace-initialising them, GCC 12 warns of a use after free that is none.
    const auto repairs = [](std::int64_t frames, std::vector<double> times, std::int64_t samples) {
        return Repairs{frames, std::move(times), samples};
    };
    // Times are rounded to hundredths before they are split, so 59.996 becomes 1:00.00 and not
    // 0:60.00. Hours appear only when needed: 3725.5 is 1:02:05.50. Seven frames with only five
    // times end in "and later". A count of 0 gives no line for its kind.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"one of each",
         repairs(1, {75.004}, 1),
         {"in.m4a: 1 frame could not be decoded and was skipped, at 1:15.00",
          "in.m4a: 1 sample was NaN, infinite or out of range and was read as 0"}},
        {"more frames than times",
         repairs(7, {0.2, 59.996, 3725.5, 3725.514, 36000}, 0),
         {"in.m4a: 7 frames could not be decoded and were skipped, at 0:00.20, 1:00.00, 1:02:05.50, 1:02:05.51, "
          "10:00:00.00 and later"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> handled;
        // The handler is set through a static function and refers to a vector local to this pass,
        // so it has to be taken out again before the pass ends. Nothing in between leaves the loop
        // early.
        AudioProcessor::setWarningHandler([&handled](const std::string& line) { handled.push_back(line); });
        LogCapture log(Logging::LogLevel::debug);
        AudioProcessor::reportRepairs("in.m4a", c.repairs);
        EXPECT_EQ(handled, c.lines);
        // A handler takes the place of the log, so no line may appear in both.
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        AudioProcessor::setWarningHandler(nullptr);
        // The same repairs are reported again without a handler, and now the identical lines must
        // reach the log.
        AudioProcessor::reportRepairs("in.m4a", c.repairs);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST_F(AudioFileLoadingTest, BadInputIsRefusedWithClearErrors) {
    fixtures::writeWav(file("ok.wav"), ramp(16000));
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // it is loaded.
    std::ofstream(file("garbage.wav")) << std::string(4000, '#');
    // Runs a load that must throw and checks both the kind and the exact message. Any other
    // exception type escapes and fails the test.
    auto expectLoadError = [&](auto&& load, const std::string& message) {
        try {
            load();
            ADD_FAILURE() << "no error for " << message;
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
            EXPECT_EQ(error.message(), message);
        }
    };
    const auto sum = ChannelMode::sumChannels();
    expectLoadError([&] { AudioProcessor::loadAudio(file("none.wav"), sum); },
                    "Resource path does not exist " + file("none.wav"));
    expectLoadError([&] { AudioProcessor::loadAudioAsFloatArray("relative/none.wav", sum); },
                    "Resource path does not exist relative/none.wav");
    expectLoadError([&] { AudioProcessor::loadAudio(file("ok.wav"), sum, NAN); }, "Invalid start time nan");
    expectLoadError([&] { AudioProcessor::loadAudio(file("ok.wav"), sum, -1.0); }, "Invalid start time -1.0");
    // The message speaks in frames: 0.5 seconds is frame 8000 and 0.25 is frame 4000 at the file's
    // 16000 Hz.
    expectLoadError([&] { AudioProcessor::loadAudio(file("ok.wav"), sum, 0.5, 0.25); },
                    "Start frame 8000.0 lies after end frame 4000.0");
    expectLoadError([&] { AudioProcessor::loadAudio(file("ok.wav"), sum, 0.0, std::nullopt, 0u); },
                    "Read size must be at least 1 frame");
    // A file that exists but holds no audio fails with the file reader's own error type and not as
    // a WhisperError, so callers have two types to handle.
    EXPECT_THROW(AudioProcessor::loadAudio(file("garbage.wav"), sum), platform::audio::AudioFileError);

    auto pending = AudioProcessing::loadAudioAsync("missing/take 1.wav");
    // The error of an asynchronous load comes out of get(), not out of the call that starts it.
    expectLoadError([&] { pending.get(); }, "Resource path does not exist missing/take 1.wav");
}

TEST_F(AudioFileLoadingTest, BatchKeepsPathOrderAndIsolatesFailures) {
    fixtures::writeWav(file("a.wav"), ramp(1600));
    fixtures::writeWav(file("c.wav"), ramp(3200));
    // No b.wav was written. Its failure is kept as the second result, so the call does not throw
    // and the third file is still loaded.
    const auto results = AudioProcessor::loadAudio({file("a.wav"), file("b.wav"), file("c.wav")},
                                                   ChannelMode::sumChannels());
    // The size is checked fatally first because the lines below index the results, and each get()
    // likewise waits for a success check.
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].isSuccess());
    EXPECT_EQ(results[0].get().size(), 1600u);
    EXPECT_FALSE(results[1].isSuccess());
    EXPECT_EQ(results[1].errorMessage(), "Resource path does not exist " + file("b.wav"));
    ASSERT_TRUE(results[2].isSuccess());
    EXPECT_EQ(results[2].get().size(), 3200u);
}

}  // namespace
}  // namespace sonara
