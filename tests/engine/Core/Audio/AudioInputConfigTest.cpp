/*
 * Checks the JSON form, equality and hashing of the channel mode held by AudioInputConfig. The
 * tests are table driven: a row pairs a mode with its JSON text, an expected error or a second
 * mode, and a loop checks the rows one by one. Text is turned into a mode by one helper that
 * parses it and hands a reader to ChannelMode::decode. A thread running through the tables is that
 * sumChannels without a list and sumChannels with an empty list are two different values, in JSON
 * as well as in comparison and hash.
 */
#include "engine/Core/Audio/AudioInputConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace sonara {
namespace {

using ChannelMode = AudioInputConfig::ChannelMode;

// Decoding errors pass straight through to the caller, which the failure test relies on. The
// parsed document is a named local, so it outlives the reader built on it for the whole decode.
ChannelMode decodeText(const std::string& text) {
    const auto document = parseJSON(text);
    return ChannelMode::decode(JSONReader(document));
}

TEST(AudioInputConfigTest, DefaultSumsEveryChannelWithoutAList) {
    const AudioInputConfig config;
    EXPECT_EQ(config.channelMode, ChannelMode::sumChannels(std::nullopt));
    EXPECT_EQ(config.channelMode.tag(), ChannelMode::Tag::sumChannels);
    EXPECT_FALSE(config.channelMode.channels().has_value());
}

TEST(AudioInputConfigTest, ChannelModeJSONRoundTrips) {
    struct Case {
        ChannelMode mode;
        std::string json;
    };
    // The text is compared character for character with dump(), so it must have no spaces. An
    // absent list leaves "_0" out, while an empty list writes "_0":[]. The -3 row shows that a
    // channel number passes through without a range check.
    const std::vector<Case> cases = {
        {ChannelMode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
        {ChannelMode::specificChannel(-3), R"({"specificChannel":{"_0":-3}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{}), R"({"sumChannels":{"_0":[]}})"},
        {ChannelMode::sumChannels(std::nullopt), R"({"sumChannels":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.encode().dump(), c.json);
        // Decoding the expected text, not the encoder's output, keeps the two directions
        // independent: a matching mistake in both cannot cancel out.
        EXPECT_EQ(decodeText(c.json), c.mode) << c.json;
    }
}

TEST(AudioInputConfigTest, ChannelModeReadingIgnoresOtherKeysAndTakesNullAsNoList) {
    struct Case {
        std::string json;
        ChannelMode expected;
    };
    // Unknown keys are skipped before or after the known one, and also inside the payload:
    // {"other":[1,2]} has no "_0", so it reads as no list. A null "_0" gives the same value.
    const std::vector<Case> cases = {
        {R"({"specificChannel":{"_0":2},"gain":{}})", ChannelMode::specificChannel(2)},
        {R"({"volume":3,"sumChannels":{"_0":[1]}})", ChannelMode::sumChannels(std::vector<std::int64_t>{1})},
        {R"({"sumChannels":{"_0":null}})", ChannelMode::sumChannels(std::nullopt)},
        {R"({"sumChannels":{"other":[1,2]}})", ChannelMode::sumChannels(std::nullopt)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText(c.json), c.expected) << c.json;
}

TEST(AudioInputConfigTest, ChannelModeReadingFailures) {
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        std::string description;  // empty: not compared
    };
    const std::string keyCount = "Invalid number of keys found, expected one.";
    // Only known keys are counted: {"gain":{}} has one key but none that names a mode, so it fails
    // like {}. A missing "_0" is an error for specificChannel, though sumChannels accepts it. The
    // string "1" has the wrong type, whereas 1.5 is a number that no integer can hold, hence
    // dataCorrupted.
    const std::vector<Case> cases = {
        {R"({})", DecodingError::Kind::typeMismatch, keyCount},
        {R"({"gain":{}})", DecodingError::Kind::typeMismatch, keyCount},
        {R"({"specificChannel":{"_0":1},"sumChannels":{}})", DecodingError::Kind::typeMismatch, keyCount},
        {R"({"specificChannel":{}})", DecodingError::Kind::keyNotFound, ""},
        {R"({"specificChannel":{"_0":"1"}})", DecodingError::Kind::typeMismatch, ""},
        {R"({"specificChannel":{"_0":1.5}})", DecodingError::Kind::dataCorrupted, ""},
        {R"({"sumChannels":{"_0":[0,"x"]}})", DecodingError::Kind::typeMismatch, ""},
        {R"({"sumChannels":3})", DecodingError::Kind::typeMismatch, ""},
        {R"([1])", DecodingError::Kind::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        try {
            decodeText(c.json);
            // Reached only when decoding succeeds. An exception of another type is not caught here
            // and fails the test through the framework.
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json << ": " << error.what();
            if (!c.description.empty()) {
                EXPECT_EQ(error.debugDescription(), c.description) << c.json;
            }
        }
    }
}

TEST(AudioInputConfigTest, ChannelModeEqualityAndHashing) {
    struct Case {
        ChannelMode lhs;
        ChannelMode rhs;
        bool equal;
    };
    using List = std::vector<std::int64_t>;
    // Lists compare element by element, so order and repeats count: {0,1} differs from {1,0}, and
    // {0} from {0,0}. Channel 0 alone is also not the same as summing the list {0}.
    const std::vector<Case> cases = {
        {ChannelMode::sumChannels(std::nullopt), ChannelMode::sumChannels(List{}), false},
        {ChannelMode::sumChannels(List{0, 1}), ChannelMode::sumChannels(List{1, 0}), false},
        {ChannelMode::sumChannels(List{0, 1}), ChannelMode::sumChannels(List{0, 1}), true},
        {ChannelMode::sumChannels(List{0}), ChannelMode::sumChannels(List{0, 0}), false},
        {ChannelMode::specificChannel(0), ChannelMode::sumChannels(List{0}), false},
        {ChannelMode::specificChannel(0), ChannelMode::sumChannels(std::nullopt), false},
        {ChannelMode::specificChannel(2), ChannelMode::specificChannel(2), true},
        {ChannelMode::specificChannel(2), ChannelMode::specificChannel(1), false},
    };
    const std::hash<ChannelMode> hash;
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.lhs << " vs " << c.rhs;
        // Hashes are compared for equal pairs only, because unequal values are allowed to collide.
        if (c.equal) {
            EXPECT_EQ(hash(c.lhs), hash(c.rhs)) << c.lhs;
        }
    }
    // Distinct values should also spread over distinct hashes.
    const std::unordered_set<ChannelMode> set = {ChannelMode::sumChannels(std::nullopt),
                                                 ChannelMode::sumChannels(List{}), ChannelMode::specificChannel(0),
                                                 ChannelMode::sumChannels(List{0}),
                                                 ChannelMode::sumChannels(std::nullopt)};
    // Five values go in and the one without a list appears twice, so four remain.
    EXPECT_EQ(set.size(), 4u);
    EXPECT_NE(hash(ChannelMode::sumChannels(std::nullopt)), hash(ChannelMode::sumChannels(List{})));
}

}  // namespace
}  // namespace sonara
