/*
 * Checks how model paths are found on disk and how tensor dimensions are read from a loaded model.
 * Most tests run a table of cases, building a fresh temporary folder per case or one for the whole
 * test, then comparing answers. Lookup by name gives a path even when nothing exists there, while
 * lookup without a name may give none. Several checks call both the ModelUtilities member and the
 * free function, which must agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ModelFiles.h"
#include "tests/fixtures/TestFolder.h"
#include "tools/ml/TestModelGenerator.h"

namespace ferrox {
namespace {

namespace fs = std::filesystem;
using parlo::testing::TestFolder;

// Relative, so it serves both as the file to write under a test folder and as the tail of the
// expected path.
const std::string packageInner = "AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel";

TEST(ModelUtilitiesTest, ModelByNamePrefersTheCompiledModel) {
    struct Case {
        const char* what;
        bool compiled;
        bool packageFile;
        bool packageFolderOnly;
        std::string expected;
    };
    // With no usable model the answer is still the compiled path, so callers get a path that may
    // not exist. A package counts here only when its inner model file is present: the last case
    // has the Data folder alone and falls back to AudioEncoder.mlmodelc.
    const Case cases[] = {
        {"both", true, true, false, "AudioEncoder.mlmodelc"},
        {"package only", false, true, false, packageInner},
        {"neither", false, false, false, "AudioEncoder.mlmodelc"},
        {"package without its inner file", false, false, true, "AudioEncoder.mlmodelc"},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        if (c.compiled) fs::create_directories(folder / "AudioEncoder.mlmodelc");
        if (c.packageFile) folder.write(packageInner, "{}");
        if (c.packageFolderOnly) fs::create_directories(folder / "AudioEncoder.mlpackage/Data");
        EXPECT_EQ(ModelUtilities::detectModelPath(folder.path(), "AudioEncoder"), folder / c.expected) << c.what;
        EXPECT_EQ(detectModelPath(folder.path(), "AudioEncoder"), folder / c.expected) << c.what;
    }
}

TEST(ModelUtilitiesTest, RecursiveSearchFindsNestedModelsAndSurvivesSymlinkLoops) {
    TestFolder folder;
    fs::create_directories(folder / "a/b/TextDecoder.mlmodelc");
    fs::create_directories(folder / "c");
    fs::create_directory_symlink(folder.path(), folder / "c/loop");  // a loop back to the top
    // A second loop, c/self/self and so on, which never passes through the top folder. A search
    // that followed links blindly would not end in either.
    fs::create_directory_symlink(folder / "c", folder / "c/self");
    struct Case {
        const char* name;
        bool recursive;
        fs::path expected;
    };
    // Only the recursive search reaches a/b. Without it, or when no folder matches, the answer is
    // the path directly under the top folder, though nothing is there yet.
    const Case cases[] = {
        {"TextDecoder", true, folder / "a/b/TextDecoder.mlmodelc"},
        {"TextDecoder", false, folder / "TextDecoder.mlmodelc"},
        {"AudioEncoder", true, folder / "AudioEncoder.mlmodelc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUtilities::detectModelPath(folder.path(), c.name, c.recursive), c.expected) << c.name;
    }
    // Now both the top folder and a/b hold the model, and the direct child must win over the
    // nested one.
    fs::create_directories(folder / "TextDecoder.mlmodelc");
    EXPECT_EQ(detectModelPath(folder.path(), "TextDecoder", true), folder / "TextDecoder.mlmodelc");
    // Packages are not searched recursively.
    folder.write("d/" + packageInner, "{}");
    EXPECT_EQ(detectModelPath(folder.path(), "AudioEncoder", true), folder / "AudioEncoder.mlmodelc");
    // A missing start folder is not an error for a lookup by name: it yields the default path too.
    EXPECT_EQ(detectModelPath(folder / "missing", "TextDecoder", true), folder / "missing/TextDecoder.mlmodelc");
}

TEST(ModelUtilitiesTest, AnyModelInAFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::optional<std::string> expected;
    };
    // Unlike the lookup by name, a package is accepted here without its inner file, and the path
    // to that file is returned unchecked.
    const Case cases[] = {
        {"compiled beside a package",
         {"MelSpectrogram.mlpackage", "MelSpectrogram.mlmodelc", "notes"},
         "MelSpectrogram.mlmodelc"},
        {"package only, inner file absent",
         {"TextDecoder.mlpackage", "other"},
         "TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"},
        {"no model", {"weights", "tokenizer.json"}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        // Every entry is made as a folder, even tokenizer.json, so only the names can decide the
        // result.
        for (const auto& name : c.folders) fs::create_directories(folder / name);
        const auto found = ModelUtilities::detectModelPath(folder.path());
        // Must stop the test on a mismatch, because the comparison below dereferences the expected
        // value.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(*found, folder / *c.expected) << c.what;
        }
    }
    EXPECT_EQ(detectModelPath(fs::path("/nonexistent/parlo/models")), std::nullopt);
}

TEST(ModelUtilitiesTest, DimensionReadersAnswerOnlyInsideTheDeclaredShape) {
    TestFolder folder;
    const ModelUtilities::ModelPointer model = platform::ml::Model::load(
        tools::ml::writeMelSpectrogramModel(folder.path(), 128));
    const char* output = "melspectrogram_features";
    struct Case {
        bool input;
        const char* name;
        std::int64_t position;
        std::optional<std::int64_t> expected;
    };
    // Positions 0 to 3 are valid for this output, and 128 is the size given to the generator.
    // Position 1 << 40 guards against narrowing: cut to 32 bits it becomes 0 and would wrongly
    // answer 1. Names are looked up on one side only, so the output's name gives nothing when
    // asked as an input.
    const Case cases[] = {
        {false, output, 0, 1},   {false, output, 1, 128},        {false, output, 3, 3000},   {false, output, 4, {}},
        {false, output, -1, {}}, {false, output, 1ll << 40, {}}, {true, "audio", 0, 480000}, {true, "audio", 1, {}},
        {true, output, 0, {}},   {false, "audio", 0, {}},        {false, "logits", 2, {}},
    };
    for (const auto& c : cases) {
        const auto got = c.input ? ModelUtilities::getModelInputDimension(model, c.name, c.position)
                                 : ModelUtilities::getModelOutputDimension(model, c.name, c.position);
        EXPECT_EQ(got, c.expected) << c.name << " at " << c.position;
        const auto alias = c.input ? getModelInputDimention(model, c.name, c.position)
                                   : getModelOutputDimention(model, c.name, c.position);
        // The functions spelled Dimention must keep answering exactly like the members.
        EXPECT_EQ(alias, got);
    }
    // A null model gives an empty answer instead of being dereferenced.
    EXPECT_EQ(getModelOutputDimension(nullptr, output, 1), std::nullopt);
    EXPECT_EQ(getModelInputDimension(nullptr, "audio", 0), std::nullopt);
}

}  // namespace
}  // namespace ferrox
