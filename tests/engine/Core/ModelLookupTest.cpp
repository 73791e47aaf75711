/*
 * Checks two lookups by name: reducing a list of paths to the known model folders in size order,
 * and finding the models a device supports. The first compares returned lists only. The second
 * also reads the captured log, which tells whether a lookup matched a table entry or fell back to
 * the default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using Names = std::vector<std::string>;

// The part before the first slash is the model name, and several files of one folder give it once.
// Names are ordered by size from tiny to large, and alphabetically within a size, so a-tiny comes
// before z-tiny.en and both before a-large-v3.
TEST(ModelUtilitiesTest, FormatModelFilesKeepsKnownSizesOnceInSizeOrder) {
    struct Case {
        const char* name;
        Names files;
        Names expected;
    };
    const Case cases[] = {
        {"folders of files",
         {"openai_whisper-tiny.en/AudioEncoder.mlmodelc/model.json", "openai_whisper-tiny/a.json",
          "openai_whisper-tiny/b.json", "openai_whisper-large-v3_947MB/x", "openai_whisper-large-v3/x"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-large-v3", "openai_whisper-large-v3_947MB"}},
        {"bare folder names",
         {"openai_whisper-small.en", "openai_whisper-base", "distil-whisper_distil-large-v3", "openai_whisper-medium",
          "openai_whisper-tiny"},
         {"openai_whisper-tiny", "openai_whisper-base", "openai_whisper-small.en", "openai_whisper-medium",
          "distil-whisper_distil-large-v3"}},
        // A size other than large must end the name; any name with "large" stays.
        {"sizes continued after the description",
         {"openai_whisper-small_216MB/x", "openai_whisper-base.en_extra/x", "openai_whisper-large-v3_turbo_954MB/x",
          "README.md", "openai_whisper-base.en/x"},
         {"openai_whisper-base.en", "openai_whisper-large-v3_turbo_954MB"}},
        // "tiny" is found before "tiny.en"; "large" before "large-v2": they share the first key.
        {"one key per base size",
         {"z-tiny.en/x", "a-tiny/x", "openai_whisper-large-v2/x", "a-large-v3/x", "m-large/x"},
         {"a-tiny", "z-tiny.en", "a-large-v3", "m-large", "openai_whisper-large-v2"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUtilities::formatModelFiles(c.files), c.expected) << c.name;
    }
}

TEST(ModelUtilitiesTest, ModelSupportAsksTheGivenTableOrTheBuiltInOne) {
    // The capture has to exist before the first lookup and must let debug lines through, as the
    // checks below count the lines.
    testing::LogCapture log(Logging::LogLevel::debug);
    // The table lists Box1, and the device asked for is Box1,2: the match is by prefix, not by the
    // full identifier.
    const ModelSupportConfig own("own-table", "1",
                                 {{"X", {"Box1"}, {"openai_whisper-small", {"openai_whisper-small"}}}}, false);

    EXPECT_EQ(ModelUtilities::modelSupport("Box1,2", &own).defaultModel, "openai_whisper-small");
    EXPECT_EQ(modelSupport("Mac14,2").defaultModel, "openai_whisper-large-v3-v20240930");
    // The same device is unknown to the built-in table, so this call takes the fallback path.
    EXPECT_EQ(modelSupport("Box1,2"), Constants::fallbackModelSupportConfig().defaultSupport().models);
    const auto lines = log.lines();
    // ASSERT ends the test on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Matched Box1,2 to devices: [\"Box1\"]");
    EXPECT_TRUE(lines[1].starts_with("Matched Mac14,2 to devices: [\"Mac14\", \"Mac15\"")) << lines[1];
    EXPECT_EQ(lines[2], "No device support found for Box1,2, using default");
}

}  // namespace
}  // namespace sonara
