/*
 * Checks how a device identifier is turned into a model choice. A config holds families of
 * identifier prefixes, each with a default model and a supported list; a lookup takes the family
 * with the longest matching prefix, or else the default support, and logs which happened. Disabled
 * lists aren't read from a file but derived: they are the known models a family doesn't support. A
 * file with one particular name is merged with the built-in table, while a file with another name
 * stands alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelSupportConfig.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using Names = std::vector<std::string>;

// clang-format off
const Names kKnownModels = {
    "openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en",
    "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2_949MB",
    "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
    "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
    "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB",
    "openai_whisper-large-v2", "openai_whisper-large-v3", "distil-whisper_distil-large-v3",
    "openai_whisper-large-v2_turbo", "openai_whisper-large-v3_turbo", "distil-whisper_distil-large-v3_turbo",
    "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo"};
// clang-format on

std::set<std::string> asSet(const Names& names) { return {names.begin(), names.end()}; }

// The parsed value sits in a named local, so it outlives the reader built over it. A DecodingError
// passes through to the caller, which the malformed-file test depends on.
ModelSupportConfig decodeConfig(const std::string& text) {
    const auto json = parseJSON(text);
    return ModelSupportConfig::decode(JSONReader(json));
}

TEST(ModelSupportConfigTest, BuiltInTableListsTheKnownModelsInOrder) {
    const auto& config = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(config.repoName(), "sonara-coreml-fallback");
    EXPECT_EQ(config.repoVersion(), "0.4");
    EXPECT_EQ(config.knownModels(), kKnownModels);
    EXPECT_EQ(Constants::knownModels(), kKnownModels);
    ASSERT_EQ(config.deviceSupports().size(), 6u);
    // With 22 known models, the first family supports 4 and so disables 18; the fourth supports
    // all 22 and disables none.
    const std::size_t supportedCounts[] = {4, 14, 13, 22, 6, 14};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& models = config.deviceSupports()[i].models;
        EXPECT_EQ(models.supported.size(), supportedCounts[i]) << "family " << i + 1;
        EXPECT_EQ(models.supported.size() + models.disabled.size(), kKnownModels.size()) << "family " << i + 1;
        // The sizes can add up to 22 even when a name is in both lists, so overlap is checked
        // separately.
        for (const auto& name : models.disabled) {
            EXPECT_EQ(std::count(models.supported.begin(), models.supported.end(), name), 0) << name;
        }
    }
    EXPECT_TRUE(config.deviceSupports()[3].models.disabled.empty());
    EXPECT_EQ(config.deviceSupports()[0].models.disabled.size(), 18u);
    EXPECT_EQ(config.deviceSupports()[5].models.supported, config.deviceSupports()[1].models.supported);

    const auto& fallback = config.defaultSupport();
    EXPECT_FALSE(fallback.chips.has_value());
    EXPECT_TRUE(fallback.identifiers.empty());
    EXPECT_EQ(fallback.models.defaultModel, "openai_whisper-base");
    EXPECT_EQ(fallback.models.supported, kKnownModels);
    EXPECT_TRUE(fallback.models.disabled.empty());
}

TEST(ModelSupportConfigTest, LongestIdentifierPrefixChoosesTheFamily) {
    // The default model alone can't separate the outcomes: "openai_whisper-base" is the default
    // for counts 6, 14 and 22. Count 22 in turn belongs to the fourth family and to the default
    // support, which differ in their default model.
    struct Case {
        const char* device;
        const char* defaultModel;
        std::size_t supportedCount;  // tells the families apart where defaults agree
    };
    // An identifier longer than the device name can't match. "iPad14,10" is listed in full and
    // gives 22, but it isn't a prefix of "iPad14,1", which goes to a family with 14.
    const Case cases[] = {
        {"Mac14,2", "openai_whisper-large-v3-v20240930", 22},
        {"Mac16,10", "openai_whisper-large-v3-v20240930", 22},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 13},
        {"Mac13,1", "openai_whisper-large-v3-v20240930_626MB", 13},
        {"iMac21,2", "openai_whisper-large-v3-v20240930_626MB", 13},
        {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB", 13},
        {"iPad13,1", "openai_whisper-base", 6},
        {"iPad13,18", "openai_whisper-base", 6},
        {"iPhone13,4", "openai_whisper-base", 6},
        {"iPad14,10", "openai_whisper-large-v3-v20240930", 22},
        {"iPad14,1", "openai_whisper-base", 14},
        {"iPhone14,7", "openai_whisper-base", 14},
        {"iPhone16,2", "openai_whisper-base", 14},
        {"iPad16,1", "openai_whisper-base", 14},  // "iPad16,1" (8 characters) beats "iPad16"
        {"iPad16,5", "openai_whisper-large-v3-v20240930", 22},
        {"iPhone12,1", "openai_whisper-tiny", 4},
        {"Watch7,1", "openai_whisper-tiny", 4},
        {"MacBookPro16,1", "openai_whisper-base", 22},
        {"x86_64", "openai_whisper-base", 22},
        {"", "openai_whisper-base", 22},
        {"mac14,2", "openai_whisper-base", 22},  // the test is case-sensitive
    };
    const auto& config = Constants::fallbackModelSupportConfig();
    for (const auto& c : cases) {
        const auto support = config.modelSupport(c.device);
        EXPECT_EQ(support.defaultModel, c.defaultModel) << c.device;
        EXPECT_EQ(support.supported.size(), c.supportedCount) << c.device;
    }
}

TEST(ModelSupportConfigTest, LookupLogsTheMatchOrTheFallback) {
    testing::LogCapture capture(Logging::LogLevel::debug);
    const auto& config = Constants::fallbackModelSupportConfig();
    config.modelSupport("Mac14,2");
    config.modelSupport("MacBookPro16,1");
    // Copied before the second capture starts, so the later lookups can't add to it.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The message lists the identifiers of the chosen family, not just the "Mac14" that matched.
    EXPECT_EQ(lines[0],
              R"(Matched Mac14,2 to devices: ["Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", )"
              R"("iPad14,6", "iPad14,8", "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"])");
    EXPECT_EQ(lines[1], "No device support found for MacBookPro16,1, using default");

    // A match is logged below info level and disappears here, while the fallback message still
    // gets through.
    testing::LogCapture infoOnly(Logging::LogLevel::info);
    config.modelSupport("Mac14,2");
    config.modelSupport("Nothing");
    EXPECT_EQ(infoOnly.lines(), (Names{"No device support found for Nothing, using default"}));
}

TEST(ModelSupportConfigTest, RemoteIdentifiersAreEscapedInLogLines) {
    const ModelSupportConfig config("remote", "1", {{"X", {"Dev\"ice", "Bad\nLine", "Tab\x01"}, {"m", {"m"}, {}}}},
                                    false);
    testing::LogCapture capture(Logging::LogLevel::debug);
    EXPECT_EQ(config.modelSupport("Dev\"ice-9").defaultModel, "m");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], R"(Matched Dev"ice-9 to devices: ["Dev\"ice", "Bad\nLine", "Tab\u{1}"])");
}

TEST(ModelSupportConfigTest, EarlierFamilyWinsATie) {
    const ModelSupportConfig config("mine", "1",
                                    {{"first", {"Mac14"}, {"a", {"a"}, {}}}, {"second", {"Mac14"}, {"b", {"b"}, {}}}},
                                    true);
    // Both prefixes match with the same five characters, so length can't decide and the earlier
    // family is kept.
    EXPECT_EQ(config.modelSupport("Mac14,7").defaultModel, "a");
}

TEST(ModelSupportConfigTest, MatchingFileNameMergesWithTheBuiltInTable) {
    const auto config = decodeConfig(R"({
      "name": "sonara-coreml", "version": "1.0", "extra": 1,
      "device_support": [
        {"chips": "Remote M", "identifiers": ["Mac14", "NewMac1"],
         "models": {"default": "remote-default", "supported": ["remote-only", "openai_whisper-base"]}}
      ]})");
    const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports();
    const auto& families = config.deviceSupports();
    // One remote family plus five built-in ones: the built-in fourth family shares "Mac14" with
    // the remote family and is folded into it.
    ASSERT_EQ(families.size(), 6u);
    EXPECT_EQ(families[0].chips, "Remote M");
    EXPECT_EQ(families[0].identifiers, (Names{"Mac14", "NewMac1"}));
    EXPECT_EQ(families[0].models.defaultModel, "remote-default");
    // The merged list starts with the remote models and appends the built-in ones not yet named.
    // "openai_whisper-base" is in both and appears once, giving 2 + 21 = 23 models, which is why
    // nothing is disabled.
    Names expectedSupported = {"remote-only", "openai_whisper-base"};
    for (const auto& name : builtIn[3].models.supported) {
        if (name != "openai_whisper-base") expectedSupported.push_back(name);
    }
    EXPECT_EQ(families[0].models.supported, expectedSupported);
    EXPECT_TRUE(families[0].models.disabled.empty());
    // Index 3 is left out because that family was merged; the others follow the remote one in
    // their old order.
    const std::size_t rest[] = {0, 1, 2, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(families[i + 1].identifiers, builtIn[rest[i]].identifiers);
        EXPECT_EQ(families[i + 1].models.supported, builtIn[rest[i]].models.supported);
    }
    EXPECT_EQ(config.knownModels().front(), "remote-only");
    EXPECT_EQ(config.knownModels().size(), kKnownModels.size() + 1);
    EXPECT_EQ(config.modelSupport("NewMac1,1").defaultModel, "remote-default");
    // The new model is unknown to the other families, so they have it disabled.
    EXPECT_EQ(asSet(families[1].models.disabled).count("remote-only"), 1u);
}

// No built-in family is added. The known models are gathered from the supported lists, so "z",
// named only as a default, isn't among them.
TEST(ModelSupportConfigTest, OtherFileNamesKeepExactlyTheirFamilies) {
    const auto config = decodeConfig(R"({"name": "someone-else", "version": "2",
      "device_support": [{"identifiers": ["Mac14"], "models": {"default": "x", "supported": ["x", "y"]}},
                         {"identifiers": ["iPhone"], "models": {"default": "z", "supported": []}}]})");
    ASSERT_EQ(config.deviceSupports().size(), 2u);
    EXPECT_EQ(config.knownModels(), (Names{"x", "y"}));
    EXPECT_TRUE(config.deviceSupports()[0].models.disabled.empty());
    EXPECT_EQ(asSet(config.deviceSupports()[1].models.disabled), (std::set<std::string>{"x", "y"}));
    // No identifier matches, so the default support answers. Its default model stays the built-in
    // one even though its supported list holds only this file's models.
    EXPECT_EQ(config.modelSupport("MacBookPro18,3").defaultModel, "openai_whisper-base");
    EXPECT_EQ(config.defaultSupport().models.supported, (Names{"x", "y"}));
}

TEST(ModelSupportConfigTest, EncodingWritesTheFileFormat) {
    // A missing "chips" and a null one are both written without the key, so the second family
    // loses its null.
    const auto config = decodeConfig(R"({"name": "other", "version": "3",
      "device_support": [{"identifiers": ["A"], "models": {"default": "x", "supported": ["x"]}},
                         {"chips": null, "identifiers": ["B"], "models": {"default": "y", "supported": ["y"]}},
                         {"chips": "C1", "identifiers": ["C"], "models": {"default": "z", "supported": ["z"]}}]})");
    EXPECT_EQ(config.encode().dump(),
              R"({"name":"other","version":"3","device_support":[)"
              R"({"identifiers":["A"],"models":{"default":"x","supported":["x"]}},)"
              R"({"identifiers":["B"],"models":{"default":"y","supported":["y"]}},)"
              R"({"chips":"C1","identifiers":["C"],"models":{"default":"z","supported":["z"]}}]})");
    // The disabled lists aren't in the text, so decoding derives them again. The encoded value is
    // a temporary that lives until the end of the statement, long enough for the reader.
    const auto again = ModelSupportConfig::decode(JSONReader(config.encode()));
    EXPECT_EQ(again.deviceSupports(), config.deviceSupports());
}

TEST(ModelSupportConfigTest, MalformedFilesFailToDecode) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
    };
    // Each text has one defect, so the expected kind doesn't depend on the order in which keys are
    // checked. An absent required key gives keyNotFound; a value of the wrong type, such as a
    // numeric version or an array at the top level, gives typeMismatch.
    const Case cases[] = {
        {R"({"version": "1", "device_support": []})", DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "device_support": []})", DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": "1"})", DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": 1, "device_support": []})", DecodingError::Kind::typeMismatch},
        {R"({"name": "n", "version": "1", "device_support": [{"models": {"default": "x", "supported": []}}]})",
         DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": "1", "device_support": [{"identifiers": []}]})", DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": "1", "device_support": [{"identifiers": [], "models": {"supported": []}}]})",
         DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": "1", "device_support": [{"identifiers": [], "models": {"default": "x"}}]})",
         DecodingError::Kind::keyNotFound},
        {R"({"name": "n", "version": "1", "device_support": [{"identifiers": [3], )"
         R"("models": {"default": "x", "supported": []}}]})",
         DecodingError::Kind::typeMismatch},
        {R"({"name": "n", "version": "1", "device_support": {}})", DecodingError::Kind::typeMismatch},
        {R"([])", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        try {
            decodeConfig(c.json);
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace sonara
