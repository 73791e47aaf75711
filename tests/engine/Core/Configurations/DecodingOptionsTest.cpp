/*
 * Exercises a decoding request through its whole life: defaults, ordered JSON out and in, errors,
 * and the clips computed from it. Most decoding tests take the document of a default request,
 * change one key and decode the result, so that a failure can be traced to that key. Written
 * documents are checked for key order as well as for values, against one shared key list. Decoding
 * failures are judged by the kind of error and often by where in the document it arose, encoding
 * failures by their path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/Core/Configurations/DecodingOptions.h"

namespace sonara {
namespace {

// clang-format off
const std::vector<std::string> kAllKeys = {
    "verbose", "task", "language", "temperature", "temperatureIncrementOnFallback", "temperatureFallbackCount",
    "sampleLength", "topK", "usePrefillPrompt", "usePrefillCache", "detectLanguage", "skipSpecialTokens",
    "withoutTimestamps", "wordTimestamps", "maxInitialTimestamp", "maxWindowSeek", "clipTimestamps",
    "windowClipTime", "promptTokens", "prefixTokens", "suppressBlank", "supressTokens", "compressionRatioThreshold",
    "logProbThreshold", "firstTokenLogProbThreshold", "noSpeechThreshold", "concurrentWorkerCount",
    "chunkingStrategy"};
// clang-format on

std::vector<std::string> keysOf(const OrderedJSON& json) {
    // Keys come out in the order in which the document holds them, so comparing the result with a
    // list checks order as well as presence.
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

// A request with every field set, written by hand from the key list.
const char* const kFullDocument = R"({
  "verbose": true, "task": {"translate": {}}, "language": "ru", "temperature": 0.5,
  "temperatureIncrementOnFallback": 0.1, "temperatureFallbackCount": 3, "sampleLength": 100, "topK": 2,
  "usePrefillPrompt": false, "usePrefillCache": false, "detectLanguage": true, "skipSpecialTokens": true,
  "withoutTimestamps": true, "wordTimestamps": true, "maxInitialTimestamp": 1.25, "maxWindowSeek": 960000,
  "clipTimestamps": [1.5, 3.0], "windowClipTime": 0.75, "promptTokens": [50361, 1000],
  "prefixTokens": [440], "suppressBlank": true, "supressTokens": [1, 2, 3], "compressionRatioThreshold": 2.0,
  "logProbThreshold": -0.5, "firstTokenLogProbThreshold": -2.0, "noSpeechThreshold": 0.3,
  "concurrentWorkerCount": 4, "chunkingStrategy": "vad"})";

// A complete document that decodes, so a test that alters one key leaves the others valid. Fields
// without a value in a default request have no key here; a test that needs such a key adds it.
OrderedJSON defaultDocument() { return DecodingOptions{}.encode(); }

// Hands the caught error back by value, so the caller can look at its kind and path after the
// handler has ended. An exception of any other type is not caught and passes on to the caller.
DecodingError decodeFailure(const OrderedJSON& json) {
    try {
        DecodingOptions::decode(JSONReader(json));
    } catch (const DecodingError& error) {
        return error;
    }
    // ADD_FAILURE records the failure but does not leave the function, so an error object still
    // has to be returned. The test counts as failed from here on, whatever the caller's later
    // checks find.
    ADD_FAILURE() << "decoding succeeded: " << json.dump();
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "");
}

TEST(DecodingOptionsTest, DefaultRequestHoldsTheDocumentedValues) {
    const DecodingOptions options;
    EXPECT_FALSE(options.verbose);
    EXPECT_EQ(options.task, DecodingTask::transcribe);
    EXPECT_FALSE(options.language.has_value());
    EXPECT_EQ(options.temperature, 0.0f);
    // The f suffix matters: the float 0.2f and the double 0.2 are different numbers, so a literal
    // without the suffix would not compare equal.
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_TRUE(options.usePrefillCache);
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_TRUE(options.clipTimestamps.empty());
    EXPECT_EQ(options.windowClipTime, 1.0f);
    EXPECT_TRUE(options.suppressTokens.empty());
    // This field is an optional, and an empty optional compares unequal to a plain number, so the
    // line also checks that a value is set.
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.logProbThreshold, -1.0f);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_FALSE(options.chunkingStrategy.has_value());
}

// When detectLanguage is left out it becomes the opposite of usePrefillPrompt: switching the
// prefill prompt off switches detection on. A value given explicitly is kept, whether or not it
// agrees with that rule.
TEST(DecodingOptionsTest, LeftOutParametersAreResolved) {
    struct Case {
        const char* name;
        DecodingOptions options;
        bool detectLanguage;
    };
    const Case cases[] = {
        {"defaults", DecodingOptions{}, false},
        {"no prefill prompt", DecodingOptions{.usePrefillPrompt = false}, true},
        {"explicit wins", DecodingOptions{.usePrefillPrompt = false, .detectLanguage = false}, false},
        {"explicit true", DecodingOptions{.detectLanguage = true}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.options.detectLanguage, c.detectLanguage) << c.name;
        EXPECT_TRUE(c.options.suppressTokens.empty()) << c.name;
        EXPECT_EQ(c.options.concurrentWorkerCount, 16) << c.name;
    }
    // A worker count of 0 is a given value and must stay 0; it must not be taken for a missing one
    // and replaced by 16.
    const DecodingOptions given{.suppressTokens = {7, 8}, .concurrentWorkerCount = 0};
    EXPECT_EQ(given.suppressTokens, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(given.concurrentWorkerCount, 0);
}

TEST(DecodingOptionsTest, DefaultRequestWritesTwentyTwoKeysInFieldOrder) {
    const auto json = defaultDocument();
    std::vector<std::string> expected;
    for (const auto& key : kAllKeys) {
        // These six fields have no value in a default request, and they are left out of the
        // document rather than written as null. Of the 28 known keys that leaves 28 - 6 = 22.
        if (key != "language" && key != "maxInitialTimestamp" && key != "maxWindowSeek" && key != "promptTokens" &&
            key != "prefixTokens" && key != "chunkingStrategy") {
            expected.push_back(key);
        }
    }
    EXPECT_EQ(keysOf(json), expected);
    EXPECT_EQ(json.size(), 22u);
    // A task is written as an object whose single key is the case name and whose value is an empty
    // object, the same shape the decoder reads.
    EXPECT_EQ(json["task"].dump(), R"({"transcribe":{}})");
    // Floats are written in their shortest form, not widened.
    EXPECT_EQ(json["temperatureIncrementOnFallback"].dump(), "0.2");
    EXPECT_EQ(json["noSpeechThreshold"].dump(), "0.6");
    // An empty list is still written, because the key is required on reading; leaving it out would
    // give a document that cannot be decoded.
    EXPECT_EQ(json["supressTokens"].dump(), "[]");
}

// The document is text and not the output of encode(), so a mistake made alike in both directions,
// such as a wrong key name, still shows.
TEST(DecodingOptionsTest, HandWrittenDocumentRoundTripsWithKeysInOrder) {
    const auto document = parseJSON(kFullDocument);
    const auto options = DecodingOptions::decode(JSONReader(document));
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(options.task, DecodingTask::translate);
    EXPECT_EQ(options.language, "ru");
    // The decimal 0.1 in the document must become the nearest float, which is what the literal
    // 0.1f is.
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.1f);
    EXPECT_EQ(options.maxWindowSeek, 960000);
    EXPECT_EQ(options.clipTimestamps, (std::vector<float>{1.5f, 3.0f}));
    EXPECT_EQ(options.promptTokens, (std::vector<std::int64_t>{50361, 1000}));
    EXPECT_EQ(options.chunkingStrategy, ChunkingStrategy::vad);
    EXPECT_EQ(options.concurrentWorkerCount, 4);

    const auto encoded = options.encode();
    // With every field set the whole key list must come back, including the six keys that a
    // default request omits.
    EXPECT_EQ(keysOf(encoded), kAllKeys);
    EXPECT_EQ(encoded, document);  // same values, including every float in its shortest form
    // JSON equality treats 3 and 3.0 as the same number, so the text is compared too: it also pins
    // the written form, such as 3.0 in clipTimestamps.
    EXPECT_EQ(encoded.dump(), document.dump());
}

// Each round starts from a fresh default document and removes one key, so one missing key cannot
// hide the effect of another. Having a default value in the struct does not make a key optional in
// the document: topK is 5 by default and still has to be present.
TEST(DecodingOptionsTest, RequiredKeysMustBePresent) {
    for (const char* key : {"supressTokens", "detectLanguage", "concurrentWorkerCount", "verbose", "task",
                            "temperature", "clipTimestamps", "windowClipTime", "topK"}) {
        auto json = defaultDocument();
        json.erase(key);
        const auto error = decodeFailure(json);
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
        // The message must name the missing key. For the suppressed tokens it has to be the stored
        // spelling, which is not a substring of the corrected one.
        EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
    }
}

// Stored requests spell the key "supressTokens"; a document with the corrected spelling reads as well, and
// every request is written under the stored one, so earlier readers still find it.
TEST(DecodingOptionsTest, SuppressedTokensAreReadUnderEitherSpellingAndWrittenUnderTheStoredOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::vector<std::int64_t>>> keys;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"stored spelling", {{"supressTokens", {1, 2}}}, {1, 2}},
        {"corrected spelling", {{"suppressTokens", {3}}}, {3}},
        {"both, the stored one wins", {{"supressTokens", {4}}, {"suppressTokens", {5}}}, {4}},
    };
    for (const auto& c : cases) {
        auto json = defaultDocument();
        // The default document already holds an empty list under the stored key. Left in place, it
        // would win over the corrected spelling and the second case would read {} instead of {3}.
        json.erase("supressTokens");
        for (const auto& [key, tokens] : c.keys) json[key] = tokens;
        const auto options = DecodingOptions::decode(JSONReader(json));
        EXPECT_EQ(options.suppressTokens, c.expected) << c.name;
        const auto encoded = options.encode();
        EXPECT_EQ(encoded["supressTokens"].get<std::vector<std::int64_t>>(), c.expected) << c.name;
        EXPECT_FALSE(encoded.contains("suppressTokens")) << c.name;
    }
}

TEST(DecodingOptionsTest, OptionalKeysMayBeNullAndUnknownKeysAreIgnored) {
    auto json = defaultDocument();
    // The default document has no language or chunkingStrategy key, so these assignments add one,
    // while the null for compressionRatioThreshold replaces a stored 2.4.
    json["language"] = nullptr;
    json["compressionRatioThreshold"] = nullptr;
    json["chunkingStrategy"] = nullptr;
    json["somethingElse"] = {1, 2};
    const auto options = DecodingOptions::decode(JSONReader(json));
    EXPECT_FALSE(options.language.has_value());
    // An explicit null clears the threshold; it does not bring back the 2.4 that a default request
    // starts with.
    EXPECT_FALSE(options.compressionRatioThreshold.has_value());
    EXPECT_FALSE(options.chunkingStrategy.has_value());
    EXPECT_EQ(options.logProbThreshold, -1.0f);
}

// Only known case names are counted, and exactly one must be there. An extra unknown key beside
// transcribe does no harm, while an object with nothing but an unknown key counts as zero and
// fails like an empty one. The value of the case must be an object, but what it contains is
// ignored.
TEST(DecodingOptionsTest, TaskObjectNeedsExactlyOneCaseName) {
    struct Case {
        const char* task;
        bool succeeds;
        DecodingTask expected;
        DecodingError::Kind kind;
        // A null pointer means that the wording and the full path are left unchecked; the kind of
        // error and the first path element are still compared.
        const char* description;
    };
    const char* const invalidKeys = "Invalid number of keys found, expected one.";
    const Case cases[] = {
        {R"({"translate": {}})", true, DecodingTask::translate, {}, ""},
        {R"({"transcribe": {}})", true, DecodingTask::transcribe, {}, ""},
        {R"({"transcribe": {}, "other": 1})", true, DecodingTask::transcribe, {}, ""},
        {R"({"transcribe": {"ignored": true}})", true, DecodingTask::transcribe, {}, ""},
        {R"({})", false, {}, DecodingError::Kind::typeMismatch, invalidKeys},
        {R"({"transcribe": {}, "translate": {}})", false, {}, DecodingError::Kind::typeMismatch, invalidKeys},
        {R"({"other": {}})", false, {}, DecodingError::Kind::typeMismatch, invalidKeys},
        {R"({"transcribe": 1})", false, {}, DecodingError::Kind::typeMismatch, nullptr},
        {R"("transcribe")", false, {}, DecodingError::Kind::typeMismatch, nullptr},
    };
    for (const auto& c : cases) {
        auto json = defaultDocument();
        json["task"] = parseJSON(c.task);
        if (c.succeeds) {
            EXPECT_EQ(DecodingOptions::decode(JSONReader(json)).task, c.expected) << c.task;
            continue;
        }
        const auto error = decodeFailure(json);
        EXPECT_EQ(error.kind(), c.kind) << c.task;
        EXPECT_EQ(error.codingPath().front(), "task") << c.task;
        if (c.description) {
            EXPECT_EQ(error.debugDescription(), c.description) << c.task;
            // A wrong number of case names belongs to the task object as a whole, so the path ends
            // there and does not go on to a case name.
            EXPECT_EQ(error.codingPath(), CodingPath{"task"});
        }
    }
}

// Three kinds of failure are told apart. A number the field cannot hold, or an unknown strategy
// name, is dataCorrupted; a value of another JSON type is typeMismatch; null for a required number
// is valueNotFound. An optional field such as maxWindowSeek may be absent, but a value that is
// present is checked just as strictly.
TEST(DecodingOptionsTest, NumbersMustFitTheirFields) {
    struct Case {
        const char* key;
        const char* value;
        bool succeeds;
        DecodingError::Kind kind;
    };
    // 9223372036854775808 is 2^63, one more than the largest int64, while its negative is exactly
    // the smallest and fits. 7.0 passes for an integer because it has no fraction; 1.5 does not.
    // 1e39 fits a double but lies above the largest float, about 3.4028235e38. One bad element,
    // such as 2.5 in [1, 2.5], fails the whole request.
    const Case cases[] = {
        {"topK", "1.5", false, DecodingError::Kind::dataCorrupted},
        {"topK", "1e20", false, DecodingError::Kind::dataCorrupted},
        {"topK", "9223372036854775808", false, DecodingError::Kind::dataCorrupted},
        {"topK", "-9223372036854775808", true, {}},
        {"topK", "7.0", true, {}},
        {"topK", "\"7\"", false, DecodingError::Kind::typeMismatch},
        {"topK", "null", false, DecodingError::Kind::valueNotFound},
        {"temperature", "1e39", false, DecodingError::Kind::dataCorrupted},
        {"temperature", "3.4028235e38", true, {}},
        {"temperature", "true", false, DecodingError::Kind::typeMismatch},
        {"supressTokens", "[1, 2.5]", false, DecodingError::Kind::dataCorrupted},
        {"clipTimestamps", "[1, -1e300]", false, DecodingError::Kind::dataCorrupted},
        {"verbose", "1", false, DecodingError::Kind::typeMismatch},
        {"chunkingStrategy", "\"silence\"", false, DecodingError::Kind::dataCorrupted},
        {"chunkingStrategy", "\"none\"", true, {}},
        {"maxWindowSeek", "2.5", false, DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        auto json = defaultDocument();
        // The value is parsed from text, so it reaches the decoder in the form the JSON parser
        // gives it, as it would from a stored document.
        json[c.key] = parseJSON(c.value);
        if (c.succeeds) {
            EXPECT_NO_THROW(DecodingOptions::decode(JSONReader(json))) << c.key << " = " << c.value;
        } else {
            EXPECT_EQ(decodeFailure(json).kind(), c.kind) << c.key << " = " << c.value;
        }
    }
    // The table shows only that the limits are accepted. These checks show that they also arrive
    // as exactly the smallest int64 and the largest float.
    auto json = defaultDocument();
    json["topK"] = parseJSON("-9223372036854775808");
    EXPECT_EQ(DecodingOptions::decode(JSONReader(json)).topK, std::numeric_limits<std::int64_t>::min());
    json["temperature"] = parseJSON("3.4028235e38");
    EXPECT_EQ(DecodingOptions::decode(JSONReader(json)).temperature, std::numeric_limits<float>::max());
}

// JSON has no notation for NaN or infinity, and nlohmann writes null in their place, so a request
// holding one would lose the value unnoticed. Encoding has to throw instead.
TEST(DecodingOptionsTest, NonFiniteFloatsFailEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        DecodingOptions options;
        // The expected path in the form describeCodingPath gives: parts joined by dots, a list
        // position as the word Index and a number counted from zero. In {1.0f, -inf} the second
        // element is the bad one, hence Index 1.
        const char* path;
    };
    const Case cases[] = {
        {"temperature", DecodingOptions{.temperature = nan}, "temperature"},
        {"threshold", DecodingOptions{.noSpeechThreshold = inf}, "noSpeechThreshold"},
        {"clip", DecodingOptions{.clipTimestamps = {1.0f, -inf}}, "clipTimestamps.Index 1"},
        {"initial", DecodingOptions{.maxInitialTimestamp = nan}, "maxInitialTimestamp"},
    };
    for (const auto& c : cases) {
        try {
            c.options.encode();
            ADD_FAILURE() << c.name << " encoded";
        } catch (const EncodingError& error) {
            EXPECT_EQ(describeCodingPath(error.codingPath()), c.path) << c.name;
        }
    }
}

// Times are multiplied by 16000, rounded, and paired in order as start and end. With an odd count
// the last clip ends at contentFrames, and an empty list gives one clip from 0 to contentFrames.
// So {1, 2, 5} with 200000 frames gives 16000 to 32000 and 80000 to 200000.
TEST(DecodingOptionsTest, PrepareSeekClipsPairsSampleIndices) {
    struct Case {
        std::vector<float> clips;
        std::int64_t contentFrames;
        std::vector<SeekClip> expected;
    };
    // Clips are neither sorted nor limited to the content: {3, 1} keeps its end before its start,
    // -0.5 gives a start of -8000, and an end of 32000 stays even when contentFrames is 5.
    // Rounding goes to the nearest sample, so 0.0001 * 16000 = 1.6 becomes 2. The time 0.00390625
    // is 1/256, which a float holds exactly, so its 62.5 is a true half.
    const Case cases[] = {
        {{}, 1000, {{0, 1000}}},
        {{2.0f}, 99999, {{32000, 99999}}},
        {{1.0f, 2.0f}, 5, {{16000, 32000}}},
        {{1.0f, 2.0f}, 10'000'000, {{16000, 32000}}},
        {{0.0001f}, 777, {{2, 777}}},
        {{3.0f, 1.0f}, 0, {{48000, 16000}}},
        {{1.0f, 2.0f, 5.0f}, 200000, {{16000, 32000}, {80000, 200000}}},
        {{-0.5f}, 100, {{-8000, 100}}},
        {{0.00390625f}, 10, {{63, 10}}},  // 62.5 samples: halves round away from zero
        {{-0.00390625f, 0.0f}, 10, {{-63, 0}}},
    };
    for (const auto& c : cases) {
        const DecodingOptions options{.clipTimestamps = c.clips};
        EXPECT_EQ(options.prepareSeekClips(c.contentFrames), c.expected) << c.clips.size() << " clips";
    }
}

// In C++, converting NaN or an out-of-range float to an integer is undefined, so an exception is
// expected instead of a clip. Being finite is not enough: 1e15 * 16000 = 1.6e19, above the int64
// limit of about 9.2e18. One bad time, as in {1.0f, inf}, refuses the whole list.
TEST(DecodingOptionsTest, PrepareSeekClipsRefusesTimesWithoutASampleIndex) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& clips : std::vector<std::vector<float>>{{nan}, {1.0f, inf}, {-inf}, {1e30f}, {-1e30f}, {1e15f}}) {
        const DecodingOptions options{.clipTimestamps = clips};
        EXPECT_THROW(options.prepareSeekClips(100), std::invalid_argument) << clips.back();
    }
}

TEST(DecodingOptionsTest, EnumerationsDescribeThemselves) {
    EXPECT_EQ(allCases<DecodingTask>.size(), 2u);
    EXPECT_EQ(description(allCases<DecodingTask>[0]), "transcribe");
    EXPECT_EQ(description(allCases<DecodingTask>[1]), "translate");
    EXPECT_EQ(allCases<ChunkingStrategy>.size(), 2u);
    for (const auto strategy : allCases<ChunkingStrategy>) {
        // Looping over allCases takes in a strategy added later as well; the count checked above
        // then has to be raised by hand.
        EXPECT_EQ(chunkingStrategyFromRawValue(rawValue(strategy)), strategy);
    }
    EXPECT_EQ(rawValue(ChunkingStrategy::vad), "vad");
    // Raw values are matched with regard to case, and an unknown name gives an empty optional
    // rather than an exception.
    EXPECT_FALSE(chunkingStrategyFromRawValue("VAD").has_value());
    EXPECT_FALSE(chunkingStrategyFromRawValue("").has_value());
}

TEST(DecodingOptionsTest, NlohmannConversionsUseTheSameForm) {
    const DecodingOptions options{.language = "de", .topK = 9};
    // This initialization and the get() below go through nlohmann's conversion hooks, not through
    // a direct call of encode() or decode(). Both routes must agree, or a request would depend on
    // how it was converted.
    const OrderedJSON json = options;
    EXPECT_EQ(json, options.encode());
    const auto back = json.get<DecodingOptions>();
    EXPECT_EQ(back.language, "de");
    EXPECT_EQ(back.topK, 9);
}

}  // namespace
}  // namespace sonara
