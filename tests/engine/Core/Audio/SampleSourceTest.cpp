#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioFileStream.h"
#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Audio/SampleSource.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

namespace fixtures = parlo::fixtures;
using ChannelMode = AudioInputConfig::ChannelMode;
using sonara::testing::LogCapture;

constexpr std::int64_t sourceWindow = 480000;

// Mostly silence (so that long files compress to little), with a second of tone every seven seconds whose
// loudness steps every ten seconds, so that the reads of a file differ in their peaks; channel c is a fifth
// higher and half as loud as channel c - 1.
void speechLike(int sampleRate, int channels, std::int64_t firstFrame, std::span<float> block) {
    const auto frames = static_cast<std::int64_t>(block.size()) / channels;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double seconds = static_cast<double>(firstFrame + i) / sampleRate;
        const bool loud = std::fmod(seconds, 7.0) < 1.0;
        double level = 0.1 + 0.15 * static_cast<double>(static_cast<int>(seconds / 10) % 5);
        double frequency = 220;
        for (int c = 0; c < channels; ++c, level *= 0.5, frequency *= 1.5) {
            block[static_cast<std::size_t>(i * channels + c)] =
                loud ? static_cast<float>(level * std::sin(2 * std::numbers::pi * frequency * seconds)) : 0.0f;
        }
    }
}

void writeSpeechLike(const std::string& path, int sampleRate, int channels, std::int64_t frames) {
    fixtures::encode(
        path, sampleRate, channels, frames,
        [=](std::int64_t first, std::span<float> block) { speechLike(sampleRate, channels, first, block); }, "flac");
}

// Where two stretches of samples first differ; empty when they are the same.
std::string firstDifference(std::span<const float> got, std::span<const float> expected, std::int64_t offset) {
    if (got.size() != expected.size()) {
        return "at " + std::to_string(offset) + ": " + std::to_string(got.size()) + " samples instead of " +
               std::to_string(expected.size());
    }
    const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin());
    if (a == got.end()) return "";
    return "sample " + std::to_string(offset + (a - got.begin())) + " is " + std::to_string(*a) + " instead of " +
           std::to_string(*b);
}

std::span<const float> stretch(const std::vector<float>& samples, std::int64_t start, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(samples.size());
    start = std::min(start, size);
    return {samples.data() + start, static_cast<std::size_t>(std::min(count, size - start))};
}

// Reads `source` as a transcription does: a window at a time, each starting `step` after the one before, the
// samples before it released; every window and every count up to one past it must be the whole load's.
void expectWindowsOf(FileSampleSource& source, const std::vector<float>& whole, std::int64_t step) {
    const auto size = static_cast<std::int64_t>(whole.size());
    for (std::int64_t start = 0; start < size; start += step) {
        SCOPED_TRACE("window at " + std::to_string(start));
        EXPECT_EQ(source.countUpTo(start + sourceWindow + 1), std::min(size, start + sourceWindow + 1));
        const auto difference = firstDifference(source.samples(start, sourceWindow),
                                                stretch(whole, start, sourceWindow), start);
        ASSERT_EQ(difference, "");
        source.release(start + step);
    }
    EXPECT_TRUE(source.samples(size, sourceWindow).empty());
    EXPECT_EQ(source.count(), size);
}

// The most samples one read of a file at `sampleRate` turns into.
std::int64_t pieceLength(int sampleRate) {
    if (sampleRate == 16000) return AudioFileStream::directReadFrames;
    return static_cast<std::int64_t>(
               std::ceil(static_cast<double>(Constants::defaultAudioReadFrameSize) * 16000 / sampleRate)) +
           1;
}

TEST(SampleSourceTest, AFileReadInWindowsGivesWhatLoadingItWholeGives) {
    struct Case {
        const char* name;
        int sampleRate;
        int channels;
        std::int64_t frames;
        ChannelMode mode;
    };
    const Case cases[] = {
        // Read as it is, one window at a time.
        {"16 kHz mono over three reads", 16000, 1, 70 * 16000, ChannelMode::sumChannels()},
        // Reads of 30 s, each down-mixed to its own peak.
        {"44.1 kHz stereo over three reads", 44100, 2, 65 * 44100, ChannelMode::sumChannels()},
        {"one channel of 11025 Hz stereo over two reads", 11025, 2, 125 * 11025, ChannelMode::specificChannel(1)},
        // Past the first 600 s segment, whose reads' converted lengths round up: it keeps only its computed
        // length of them.
        {"6200 Hz mono past a segment", 6200, 1, 601 * 6200, ChannelMode::sumChannels()},
        {"22050 Hz mono shorter than a window", 22050, 1, 1000, ChannelMode::sumChannels()},
        // (A FLAC file without samples declares no length and cannot be rewound to count them.)
        {"no samples", 16000, 1, 0, ChannelMode::sumChannels()},
    };
    parlo::testing::TestFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.file(c.frames > 0 ? "recording.flac" : "recording.wav");
        if (c.frames > 0) {
            writeSpeechLike(path, c.sampleRate, c.channels, c.frames);
        } else {
            fixtures::writeWav(path, {c.sampleRate, c.channels, {}});
        }
        const auto whole = AudioProcessor::loadAudioAsFloatArray(path, c.mode);

        FileSampleSource source(path, c.mode);
        EXPECT_EQ(source.expectedCount(), static_cast<std::int64_t>(whole.size()));
        expectWindowsOf(source, whole, sourceWindow - 16000);
        // A window, the sample after it and the read that reached it: never the whole file.
        EXPECT_LE(source.peakHeldSamples(), sourceWindow + 1 + pieceLength(c.sampleRate));
    }
}

TEST(SampleSourceTest, AFileThatGivesLessThanItDeclaresEndsWhereItsSamplesDoAndSaysWhatWasRepairedOnceAtTheEnd) {
    parlo::testing::TestFolder folder;
    const auto m4a = folder.file("damaged.m4a");
    fixtures::encode(m4a, fixtures::sine(440, 2, 44100, 2), "aac", 128000);
    fixtures::damagePackets(m4a, {44}, 0xAF);
    auto nan = fixtures::sine(440, 2, 16000, 1);
    nan.interleaved[20000] = std::numeric_limits<float>::quiet_NaN();
    const auto wav = folder.file("nan.wav");
    fixtures::writeWav(wav, nan, fixtures::WavEncoding::float32);
    struct Case {
        std::string path;
        std::int64_t declared;
        std::string remark;  // after the path and ": "
    };
    const Case cases[] = {
        {m4a, 32000, "1 frame could not be decoded and was skipped, at 0:01.00"},
        {wav, 32000, "1 sample was NaN, infinite or out of range and was read as 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto whole = AudioProcessor::loadAudioAsFloatArray(c.path, ChannelMode::sumChannels());
        LogCapture log(Logging::LogLevel::info);
        FileSampleSource source(c.path, ChannelMode::sumChannels());
        EXPECT_EQ(source.expectedCount(), c.declared);
        ASSERT_EQ(firstDifference(source.samples(0, 16000), stretch(whole, 0, 16000), 0), "");
        EXPECT_TRUE(log.lines(c.path).empty());
        // Only reading to the end tells how many samples there are.
        EXPECT_EQ(source.countUpTo(40000), static_cast<std::int64_t>(whole.size()));
        EXPECT_EQ(log.lines(c.path), std::vector<std::string>{c.path + ": " + c.remark});
        ASSERT_EQ(firstDifference(source.samples(16000, 40000), stretch(whole, 16000, 40000), 16000), "");
        // Reading it again says nothing more.
        ASSERT_EQ(firstDifference(source.samples(0, 1000), stretch(whole, 0, 1000), 0), "");
        EXPECT_EQ(source.count(), static_cast<std::int64_t>(whole.size()));
        EXPECT_EQ(log.lines(c.path).size(), 1u);
    }
}

TEST(SampleSourceTest, SamplesAskedForAgainOrAfterACountAreReadAgainAndCountsLookNoFurtherThanAsked) {
    parlo::testing::TestFolder folder;
    const auto path = folder.file("recording.flac");
    writeSpeechLike(path, 16000, 1, 100 * 16000);
    const auto whole = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels());
    const auto size = static_cast<std::int64_t>(whole.size());
    const auto expectSamples = [&whole](FileSampleSource& source, std::int64_t start, std::int64_t count) {
        SCOPED_TRACE("samples from " + std::to_string(start));
        EXPECT_EQ(firstDifference(source.samples(start, count), stretch(whole, start, count), start), "");
    };
    {
        SCOPED_TRACE("released, then asked for");
        FileSampleSource source(path, ChannelMode::sumChannels());
        expectSamples(source, 1200000, sourceWindow);
        source.release(1300000);
        expectSamples(source, 1300000, sourceWindow);
        expectSamples(source, 100, 1000);
        expectSamples(source, 1300000, sourceWindow);
    }
    {
        SCOPED_TRACE("counted first");
        FileSampleSource source(path, ChannelMode::sumChannels());
        EXPECT_EQ(source.count(), size);
        EXPECT_EQ(source.peakHeldSamples(), 0);
        expectWindowsOf(source, whole, sourceWindow);
    }
    {
        SCOPED_TRACE("counts up to a limit");
        FileSampleSource source(path, ChannelMode::sumChannels());
        EXPECT_EQ(source.countUpTo(10), 10);
        EXPECT_EQ(source.peakHeldSamples(), AudioFileStream::directReadFrames);
        EXPECT_EQ(source.countUpTo(sourceWindow + 1), sourceWindow + 1);
        EXPECT_EQ(source.peakHeldSamples(), 2 * AudioFileStream::directReadFrames);
        // Beyond the look-ahead limit the count is read for without keeping the samples.
        EXPECT_EQ(source.countUpTo(FileSampleSource::lookAheadLimit + 1), size);
        EXPECT_EQ(source.peakHeldSamples(), 2 * AudioFileStream::directReadFrames);
        expectWindowsOf(source, whole, sourceWindow);
    }
}

TEST(SampleSourceTest, MissingAndUnreadableFilesAreRefusedWhenOpened) {
    parlo::testing::TestFolder folder;
    std::ofstream(folder.file("garbage.wav")) << std::string(4000, '#');
    try {
        FileSampleSource source(folder.file("none.wav"), ChannelMode::sumChannels());
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(error.message(), "Resource path does not exist " + folder.file("none.wav"));
    }
    EXPECT_THROW(FileSampleSource(folder.file("garbage.wav"), ChannelMode::sumChannels()),
                 platform::audio::AudioFileError);
}

TEST(SampleSourceTest, AnArrayIsReadInPlace) {
    const std::vector<float> samples{1, 2, 3, 4, 5};
    ArraySampleSource source(samples);
    EXPECT_EQ(source.countUpTo(3), 3);
    EXPECT_EQ(source.countUpTo(9), 5);
    EXPECT_EQ(source.count(), 5);
    EXPECT_EQ(source.expectedCount(), 5);
    const auto middle = source.samples(1, 2);
    EXPECT_EQ(middle.data(), samples.data() + 1);
    EXPECT_EQ(middle.size(), 2u);
    EXPECT_EQ(source.samples(3, 9).size(), 2u);
    EXPECT_TRUE(source.samples(5, 1).empty());
    EXPECT_TRUE(source.samples(-1, 1).empty());
}

}  // namespace
}  // namespace sonara
