/*
 * Checks the helpers that the end-to-end checks measure with: the edit count, marker removal, the
 * phrase lists, the noise and the recordings. The text and noise cases use fixed or computed
 * input, while the last two tests run espeak-ng and sox and so need both installed. Cases are
 * mostly looped over in tables, with SCOPED_TRACE naming the one that failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

// The error measure the end-to-end checks rest on: code points, not bytes, and spacing ignored.
TEST(SpokenPhrases, CharacterEditsCountCodePointsAfterSpacingIsCleaned) {
    struct Case {
        std::string expected, heard;
        std::size_t edits, count;
    };
    // "двести сорок" is 23 bytes but 12 code points, so a count by bytes would fail here. "семь"
    // heard as "seven" takes four replacements and one deletion, 5 edits against 4 characters: an
    // error rate can exceed 1.
    const std::vector<Case> cases = {
        {"two hundred", "two hundred", 0, 11},
        {"two hundred", "  two   hundred ", 0, 11},
        {"two hundred", "tw hundreds", 2, 11},
        {"двести сорок", "двести сорок", 0, 12},
        {"двести сорок", "двести сорак", 1, 12},
        {"двести", "", 6, 6},
        {"", "сорок", 5, 0},
        {"семь", "seven", 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected + " | " + c.heard);
        EXPECT_EQ(characterEdits(c.expected, c.heard), c.edits);
        EXPECT_EQ(characterCount(c.expected), c.count);
    }
}

TEST(SpokenPhrases, SpokenTextDropsSpecialTokenMarkers) {
    // Compared through characterEdits, since each dropped marker leaves a space that only the
    // clean-up removes.
    EXPECT_EQ(characterEdits("двести сорок", spokenText("<|0.00|> двести сорок<|1.52|>")), 0u);
    EXPECT_EQ(characterEdits("one two", spokenText("<|0.00|> one<|0.80|><|0.80|> two<|1.50|><|endoftext|>")), 0u);
    EXPECT_EQ(spokenText(" plain text"), " plain text");
    // Compared exactly, because text without a complete marker has to come back unchanged.
    EXPECT_EQ(spokenText("cut <|0.0"), "cut <|0.0");  // an unclosed marker is text
}

TEST(SpokenPhrases, PhraseListsHoldBothLanguagesInVariantsTrainingNeverUses) {
    struct Case {
        std::string name;
        std::vector<Phrase> phrases;
        std::vector<std::string> variants;
    };
    const std::vector<Case> cases = {{"held out", heldOutPhrases(), {"+m4"}},
                                     {"unlike training", unlikeTrainingPhrases(), {"+f3", "+m8"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string language : {"en", "ru"}) {
            const auto count = std::count_if(c.phrases.begin(), c.phrases.end(),
                                             [&](const Phrase& p) { return p.language == language; });
            // The minimum also keeps an empty list from passing, as the loop over the phrases
            // below would then check nothing.
            EXPECT_GE(count, 10) << language;
        }
        for (const auto& phrase : c.phrases) {
            // A voice is the language followed by its variant: "ru+m4" has to start with "ru" and
            // end with "+m4".
            EXPECT_TRUE(phrase.voice.starts_with(phrase.language)) << phrase.voice;
            EXPECT_TRUE(std::any_of(c.variants.begin(), c.variants.end(), [&](const std::string& v) {
                return phrase.voice.ends_with(v);
            })) << phrase.voice;
            EXPECT_FALSE(phrase.text.empty());
        }
    }
}

// The noise the phrases unlike training are heard under: at the asked ratio to the speech, white or brown by
// seed, and the same for the same seed.
TEST(SpokenPhrases, NoiseLiesAtTheAskedRatioBelowTheSpeech) {
    // The tone has to be quiet enough for the noisy sum to stay below withNoise's peak limit of
    // 0.99. Were the sum scaled down, subtracting the speech would no longer leave just the noise.
    fixtures::Audio speech = fixtures::sine(220.0, 1.0, 16000, 1, 0.3f);
    speech.interleaved.insert(speech.interleaved.begin(), 8000, 0.0f);  // silence, left out of the speech's power
    const auto power = [](const std::vector<float>& x, float above) {
        double sum = 0;
        std::size_t count = 0;
        for (const float v : x) {
            if (std::abs(v) > above) sum += static_cast<double>(v) * v, ++count;
        }
        return sum / static_cast<double>(count);
    };
    struct Case {
        std::uint32_t seed;
        double snr;
        bool brown;  // neighbouring samples of brown noise are nearly equal, of white ones unrelated
    };
    // Even seeds 4 and 2 give white noise and odd seed 7 brown, with two ratios tried on the
    // white.
    for (const auto& c : std::vector<Case>{{4, 10.0, false}, {7, 10.0, true}, {2, 20.0, false}}) {
        SCOPED_TRACE(c.seed);
        const auto noisy = withNoise(speech, c.snr, c.seed);
        ASSERT_EQ(noisy.frames(), speech.frames());
        std::vector<float> added(noisy.interleaved.size());
        double lagged = 0;
        for (std::size_t i = 0; i < added.size(); ++i) added[i] = noisy.interleaved[i] - speech.interleaved[i];
        for (std::size_t i = 1; i < added.size(); ++i) lagged += static_cast<double>(added[i]) * added[i - 1];
        // No absolute value is below zero, so a threshold of -1 takes in every sample: the noise
        // is averaged over the whole recording, the speech only where it is loud.
        const double noise = power(added, -1.0f);
        const double ratio = 10 * std::log10(power(speech.interleaved, 1e-4f) / noise);
        EXPECT_NEAR(ratio, c.snr, 0.01);
        // The mean product of neighbouring samples over the noise power is their correlation: near
        // 0.99 for brown noise, where each sample keeps 0.99 of the last, and near 0 for white.
        // 0.5 separates the two clearly.
        EXPECT_EQ(lagged / static_cast<double>(added.size() - 1) / noise > 0.5, c.brown);
        EXPECT_EQ(withNoise(speech, c.snr, c.seed).interleaved, noisy.interleaved);
        // Adding 2 keeps the seed even or odd, so the noise has the same colour and the difference
        // must come from the random numbers.
        EXPECT_NE(withNoise(speech, c.snr, c.seed + 2).interleaved, noisy.interleaved);
    }
}

TEST(SpokenPhrases, CdQualityFilesAreStereoAt44kHzAndAsLong) {
    testing::TestFolder folder;
    const auto file = folder / "phrase.wav";
    const auto audio = recorded(unlikeTrainingPhrases().front());
    writeCdQualityWav(file, audio);
    // soxi prints a single header value for each option; std::stod throws if it printed no number.
    const auto soxi = [&](const std::string& option) {
        int exitCode = 0;
        const auto printed = runCommand("soxi " + option + " " + shellQuoted(file.string()), exitCode);
        EXPECT_EQ(exitCode, 0);
        return std::stod(printed);
    };
    EXPECT_EQ(soxi("-r"), 44100);
    EXPECT_EQ(soxi("-c"), 2);
    EXPECT_EQ(soxi("-b"), 16);
    // Resampling changes the number of frames but not the duration, so the lengths are compared in
    // seconds.
    EXPECT_NEAR(soxi("-D"), static_cast<double>(audio.frames()) / 16000, 0.001);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".16k.wav"));
}

// Each phrase is heard only if its recording is longer than the second the engine skips at a clip's end.
TEST(SpokenPhrases, EveryRecordedPhraseIsLongerThanASecondWithTheSpeechInTheMiddle) {
    const auto padding = static_cast<std::size_t>(kRecordingSilence * 16000);
    auto phrases = heldOutPhrases();
    const auto unlikeTraining = unlikeTrainingPhrases();
    phrases.insert(phrases.end(), unlikeTraining.begin(), unlikeTraining.end());
    for (const auto& phrase : phrases) {
        SCOPED_TRACE(phrase.text);
        const auto spoken = speak(phrase);
        const auto audio = recorded(phrase);
        // The two silences make up 12800 frames, so this holds only if the speech itself lasts
        // more than 3200 frames, or 0.2 seconds.
        EXPECT_GT(audio.frames(), 16000u);
        // Has to stop the test on failure: std::equal below would read past the end of a shorter
        // recording.
        ASSERT_EQ(audio.frames(), spoken.frames() + 2 * padding);
        // The phrase is synthesised twice, once alone and once inside recorded, so this also
        // relies on espeak-ng and sox giving identical samples each time.
        EXPECT_TRUE(std::equal(spoken.interleaved.begin(), spoken.interleaved.end(),
                               audio.interleaved.begin() + static_cast<std::ptrdiff_t>(padding)));
        EXPECT_EQ(*std::max_element(audio.interleaved.begin(), audio.interleaved.begin() + 100), 0.0f);
    }
}

}  // namespace
}  // namespace parlo::e2e
