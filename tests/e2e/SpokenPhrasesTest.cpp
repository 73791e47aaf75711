#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/SpokenPhrases.h"

namespace parlo::e2e {
namespace {

// The error measure the end-to-end checks rest on: code points, not bytes, and spacing ignored.
TEST(SpokenPhrases, CharacterEditsCountCodePointsAfterSpacingIsCleaned) {
    struct Case {
        std::string expected, heard;
        std::size_t edits, count;
    };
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
    EXPECT_EQ(characterEdits("двести сорок", spokenText("<|0.00|> двести сорок<|1.52|>")), 0u);
    EXPECT_EQ(characterEdits("one two", spokenText("<|0.00|> one<|0.80|><|0.80|> two<|1.50|><|endoftext|>")), 0u);
    EXPECT_EQ(spokenText(" plain text"), " plain text");
    EXPECT_EQ(spokenText("cut <|0.0"), "cut <|0.0");  // an unclosed marker is text
}

TEST(SpokenPhrases, HeldOutListHoldsBothLanguagesWithTheTestVariant) {
    const auto phrases = heldOutPhrases();
    for (const std::string language : {"en", "ru"}) {
        const auto count = std::count_if(phrases.begin(), phrases.end(),
                                         [&](const Phrase& p) { return p.language == language; });
        EXPECT_GE(count, 10) << language;
    }
    for (const auto& phrase : phrases) {
        EXPECT_TRUE(phrase.voice.starts_with(phrase.language)) << phrase.voice;
        EXPECT_TRUE(phrase.voice.ends_with("+m4")) << phrase.voice;
        EXPECT_FALSE(phrase.text.empty());
    }
}

// Each phrase is heard only if its recording is longer than the second the engine skips at a clip's end.
TEST(SpokenPhrases, EveryRecordedPhraseIsLongerThanASecondWithTheSpeechInTheMiddle) {
    const auto padding = static_cast<std::size_t>(kRecordingSilence * 16000);
    for (const auto& phrase : heldOutPhrases()) {
        SCOPED_TRACE(phrase.text);
        const auto spoken = speak(phrase);
        const auto audio = recorded(phrase);
        EXPECT_GT(audio.frames(), 16000u);
        ASSERT_EQ(audio.frames(), spoken.frames() + 2 * padding);
        EXPECT_TRUE(std::equal(spoken.interleaved.begin(), spoken.interleaved.end(),
                               audio.interleaved.begin() + static_cast<std::ptrdiff_t>(padding)));
        EXPECT_EQ(*std::max_element(audio.interleaved.begin(), audio.interleaved.begin() + 100), 0.0f);
    }
}

}  // namespace
}  // namespace parlo::e2e
