// The sonara program's memory does not grow with the length of what it transcribes: a file is read and
// converted as its windows need it. Run on the generated tiny Whisper model, so that what is measured is the
// audio's part; the model's is the same for every file.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "tests/engine/Core/StageTestModels.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/tools/sonara/SonaraProcess.h"

namespace {

namespace fs = std::filesystem;
using parlo::testing::TestFolder;

// Silence with a tone of a second every ten: cheap to encode, to decode and for the random model to transcribe
// (it writes a few tokens a window whatever it hears).
fs::path writeRecording(const TestFolder& folder, const std::string& name, std::int64_t seconds) {
    auto path = folder / name;
    parlo::fixtures::encode(
        path.string(), 16000, 1, seconds * 16000,
        [](std::int64_t first, std::span<float> block) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                const auto frame = first + static_cast<std::int64_t>(i);
                const double t = static_cast<double>(frame) / 16000;
                block[i] = frame % 160000 < 16000 ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t))
                                                  : 0.0f;
            }
        },
        "flac");
    return path;
}

long peakKilobytesTranscribing(const TestFolder& folder, const fs::path& input) {
    const auto model = sonara::testing::StageTestModels::shared().folder.path().string();
    const auto tokenizer = std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny";
    // Short windows without timestamps or fallbacks, and no first-token check: the random model's windows then
    // hold a little text each.
    const auto run = parlo::testing::runSonara({"transcribe", "--model-path", model, "--tokenizer-folder", tokenizer,
                                                "--without-timestamps", "--temperature-fallback-count", "0",
                                                "--sample-length", "8", "--first-token-log-prob-threshold", "none",
                                                "--format", "json", "-o", (folder / "out").string(), input.string()},
                                               folder.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.peakKilobytes;
}

TEST(SonaraMemoryTest, HalfAnHourTakesNoMoreMemoryThanAMinute) {
    TestFolder folder;
    const long minute = peakKilobytesTranscribing(folder, writeRecording(folder, "minute.flac", 60));
    const long halfHour = peakKilobytesTranscribing(folder, writeRecording(folder, "half-hour.flac", 1800));
    RecordProperty("peak_kilobytes_minute", std::to_string(minute));
    RecordProperty("peak_kilobytes_half_hour", std::to_string(halfHour));
    // Held whole, the half hour's samples alone would be 115 MB; read as the windows go, a window and a read
    // of the file are held (4 MB). The margin is for what allocation and threads make of the same work.
    EXPECT_LT(halfHour - minute, 32 * 1024) << "a minute: " << minute << " kB, half an hour: " << halfHour << " kB";
}

}  // namespace
