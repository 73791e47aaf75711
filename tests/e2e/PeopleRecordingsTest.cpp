/*
 * Checks the list of recordings and the conversion of a single one. The list test reads the real
 * list but opens none of the files it names. The conversion test writes generated tones to a
 * temporary folder, passes them through personRecorded and measures length, peak and silence of
 * what comes back, so it needs sox but no installed recordings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "tests/e2e/PeopleRecordings.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

TEST(PeopleRecordings, ListHoldsBothLanguagesFromInstalledPackages) {
    const auto recordings = peopleHeldOut();
    for (const std::string language : {"en", "ru"}) {
        const auto count = std::count_if(recordings.begin(), recordings.end(),
                                         [&](const PersonRecording& r) { return r.language == language; });
        EXPECT_GE(count, 20) << language;
    }
    for (const auto& recording : recordings) {
        SCOPED_TRACE(recording.file.string());
        EXPECT_TRUE(recording.language == "en" || recording.language == "ru");
        EXPECT_TRUE(recording.file.string().starts_with("/usr/share/"));
        EXPECT_FALSE(recording.text.empty());
        // The reader splits at the first two tabs only, so a tab left in the text means that the
        // line had more than three fields.
        EXPECT_EQ(recording.text.find('\t'), std::string::npos);
    }
}

// Files of any rate, channel count and level, and headerless TIDIGITS ones, come out at 16 kHz mono with their
// peak at half of full scale, a quarter second of silence on each side, and never a second or shorter.
TEST(PeopleRecordings, RecordingsComeOutPaddedAtOneLevel) {
    testing::TestFolder folder;
    struct Case {
        std::string name;
        fixtures::Audio audio;
        std::size_t frames;  // at 16 kHz, padded
    };
    // The quiet tone is short enough to need filling up to the minimum. The stereo one is 2 s, so
    // 32000 samples at the new rate and 8000 of margins; the headerless one is 1.5 s, so 24000 and
    // 8000.
    const std::vector<Case> cases = {
        {"quiet.wav", fixtures::sine(300.0, 0.4, 16000, 1, 0.05f), 16160},
        {"stereo.wav", fixtures::sine(300.0, 2.0, 44100, 2, 0.9f), 40000},
        {"digits.raw", fixtures::sine(300.0, 1.5, 16000, 1, 0.2f), 32000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / c.name;
        // Written as bare 16-bit samples, since personRecorded picks the headerless format by this
        // extension alone.
        if (c.name.ends_with(".raw")) {
            std::ofstream out(file, std::ios::binary);
            for (const float x : c.audio.interleaved) {
                const auto sample = static_cast<std::int16_t>(std::lround(x * 32767.0f));
                out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
            }
        } else {
            fixtures::writeWav(file.string(), c.audio);
        }
        const auto audio = personRecorded({"en", file, "tone"});
        EXPECT_EQ(audio.sampleRate, 16000);
        EXPECT_EQ(audio.channels, 1);
        // Allows two frames of difference, as resampling from 44100 Hz need not give the exact
        // count.
        EXPECT_NEAR(static_cast<double>(audio.frames()), static_cast<double>(c.frames), 2.0);
        float peak = 0;
        for (const float x : audio.interleaved) peak = std::max(peak, std::abs(x));
        EXPECT_NEAR(peak, 0.5f, 0.01f);
        const auto silent = [](auto begin, auto end) {
            return std::all_of(begin, end, [](float x) { return x == 0.0f; });
        };
        EXPECT_TRUE(silent(audio.interleaved.begin(), audio.interleaved.begin() + 4000));
        // The tone must begin right after the margin. 100 samples hold nearly two periods of 300
        // Hz at 16 kHz, so they cannot all be zero.
        EXPECT_FALSE(silent(audio.interleaved.begin() + 4000, audio.interleaved.begin() + 4100));
        // Holds for the short take too, because its filling is added at the end and only lengthens
        // this silence.
        EXPECT_TRUE(silent(audio.interleaved.end() - 4000, audio.interleaved.end()));
    }
}

TEST(PeopleRecordings, AMissingFileSaysWhatToInstall) {
    try {
        // The path does not exist, so the error comes before sox is run, and its message has to
        // name the script that installs the recordings.
        personRecorded({"ru", "/usr/share/nothing/here.wav", "ничего"});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("scripts/install-deps.sh"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace parlo::e2e
