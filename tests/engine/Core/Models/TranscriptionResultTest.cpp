/*
 * Covers the transcription result and its parts: JSON encoding and decoding, equality and hashing,
 * word lookup, logging and overriding. The helpers at the top build a segment and timings with
 * known values, and most JSON tests encode such a record, alter a copy of the JSON and decode it
 * again. Decoding failures are compared by kind and encoding failures by the path to the bad
 * value, so both are part of the tested contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/Core/Models/TranscriptionProgress.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

// The end lies 0.5 after the start and the probability is 0.875, both exact in binary, so
// durations can be compared without a tolerance.
WordTiming word(const std::string& text, float start) {
    return WordTiming{text, {100, 200}, start, start + 0.5f, 0.875f};
}

// Gives every field a value, and tokenLogProbs holds maps of one, two and zero entries so that the
// empty map is encoded too.
TranscriptionSegment fullSegment() {
    return TranscriptionSegment{.id = 3,
                                .seek = 480000,
                                .start = 30.5f,
                                .end = 32.25f,
                                .text = " Hello there",
                                .tokens = {50364, 2425, 50400},
                                .tokenLogProbs = {{{50364, -0.25f}}, {{2425, -1.5f}, {11, -3.0f}}, {}},
                                .temperature = 0.2f,
                                .avgLogprob = -0.3f,
                                .compressionRatio = 1.7f,
                                .noSpeechProb = 0.01f,
                                .words = std::vector<WordTiming>{word(" Hello", 30.5f), word(" there", 31.0f)}};
}

// Fields not set here keep their defaults, including firstTokenTime at the greatest finite double,
// so round trips of these timings also carry that extreme value.
TranscriptionTimings someTimings() {
    TranscriptionTimings timings{.encoding = 0.25, .totalDecodingLoops = 12, .fullPipeline = 1.5};
    timings.pipelineStart = 7.5e8;
    return timings;
}

// Returns the keys in the order the JSON holds them, which lets tests fail on a changed field
// order and not only on a missing key.
std::vector<std::string> keysOf(const OrderedJSON& json) {
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

// Runs decode on the parsed text and returns the kind of the DecodingError it throws. Parsing
// stays outside the try block, so an error in the text itself escapes to the test and is not
// mistaken for a decoding failure.
template <typename Decode>
DecodingError::Kind failureKind(const std::string& text, Decode decode) {
    const auto json = parseJSON(text);
    try {
        decode(JSONReader(json));
    } catch (const DecodingError& error) {
        return error.kind();
    }
    // The value returned next only satisfies the signature. A test expecting dataCorrupted still
    // fails, because this failure has been recorded already.
    ADD_FAILURE() << "decoded " << text;
    return DecodingError::Kind::dataCorrupted;
}

TEST(TranscriptionResultTest, RecordsRoundTripWithKeysInFieldOrder) {
    const auto segment = fullSegment();
    const auto segmentJSON = segment.encode();
    EXPECT_EQ(keysOf(segmentJSON),
              (std::vector<std::string>{"id", "seek", "start", "end", "text", "tokens", "tokenLogProbs", "temperature",
                                        "avgLogprob", "compressionRatio", "noSpeechProb", "words"}));
    EXPECT_EQ(keysOf(segmentJSON["words"][0]),
              (std::vector<std::string>{"word", "tokens", "start", "end", "probability"}));
    // The second map is built with 2425 before 11 but written with 11 first, so the output does
    // not follow the order of insertion. The empty map stays in the list as {}, which keeps the
    // positions aligned with the tokens.
    EXPECT_EQ(segmentJSON["tokenLogProbs"].dump(), R"([{"50364":-0.25},{"11":-3.0,"2425":-1.5},{}])");
    EXPECT_EQ(TranscriptionSegment::decode(JSONReader(parseJSON(segmentJSON.dump()))), segment);

    const TranscriptionResult result("Hello there", {segment, fullSegment()}, "ru", someTimings(), 30.0f);
    const auto resultJSON = result.encode();
    EXPECT_EQ(keysOf(resultJSON), (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
    // Goes through text, not just the JSON object, so that number formatting and parsing are part
    // of the round trip.
    const TranscriptionResult back(JSONReader(parseJSON(resultJSON.dump())));
    EXPECT_EQ(back.text(), "Hello there");
    EXPECT_EQ(back.segments(), result.segments());
    EXPECT_EQ(back.language(), "ru");
    EXPECT_EQ(back.timings().pipelineStart, 7.5e8);
    EXPECT_EQ(back.timings().fullPipeline, 1.5);
    EXPECT_EQ(back.seekTime(), 30.0f);
    // Comparing the encoded forms covers the timing fields that are not checked one by one above.
    EXPECT_EQ(back.encode(), resultJSON);

    const TranscriptionResultStruct plain{"t", {segment}, "de", someTimings(), 2.5f};
    const auto plainBack = TranscriptionResultStruct::decode(JSONReader(parseJSON(plain.encode().dump())));
    EXPECT_EQ(plainBack.segments, plain.segments);
    EXPECT_EQ(plainBack.seekTime, 2.5f);
    // Text, language and timings of the struct are compared only here, through their encoded form.
    EXPECT_EQ(plainBack.encode(), plain.encode());
}

// The two types treat a missing seek time differently: the class writes the key with null, while
// the struct leaves the key out. Each must read back its own form as no value.
TEST(TranscriptionResultTest, SeekTimeIsNullInTheResultAndMissingInTheStruct) {
    const TranscriptionResult result("a", {}, "en", {});
    const auto json = result.encode();
    ASSERT_TRUE(json.contains("seekTime"));
    EXPECT_TRUE(json["seekTime"].is_null());
    EXPECT_FALSE(TranscriptionResult(JSONReader(json)).seekTime().has_value());

    const auto plain = TranscriptionResultStruct{"a", {}, "en", {}, std::nullopt}.encode();
    EXPECT_FALSE(plain.contains("seekTime"));
    EXPECT_FALSE(TranscriptionResultStruct::decode(JSONReader(plain)).seekTime.has_value());
    // The class accepts null but still requires the key, so JSON from a struct without a seek time
    // cannot be decoded as a TranscriptionResult.
    EXPECT_EQ(failureKind(plain.dump(), [](const JSONReader& r) { TranscriptionResult{r}; }),
              DecodingError::Kind::keyNotFound);
}

// Each case damages a copy of one valid encoding in a single place, so the reported kind can only
// come from that change. Missing keys, wrong JSON types and unusable values of the right type must
// give three different kinds.
TEST(TranscriptionResultTest, MissingKeysWrongTypesAndBadTokenKeysFail) {
    const auto valid = TranscriptionResult("x", {fullSegment()}, "en", someTimings(), 1.0f).encode();
    struct Case {
        const char* name;
        std::function<void(OrderedJSON&)> damage;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {"no text", [](OrderedJSON& j) { j.erase("text"); }, DecodingError::Kind::keyNotFound},
        {"no timings", [](OrderedJSON& j) { j.erase("timings"); }, DecodingError::Kind::keyNotFound},
        {"timings lack fullPipeline", [](OrderedJSON& j) { j["timings"].erase("fullPipeline"); },
         DecodingError::Kind::keyNotFound},
        {"segment lacks noSpeechProb", [](OrderedJSON& j) { j["segments"][0].erase("noSpeechProb"); },
         DecodingError::Kind::keyNotFound},
        {"word lacks probability", [](OrderedJSON& j) { j["segments"][0]["words"][1].erase("probability"); },
         DecodingError::Kind::keyNotFound},
        {"text is a number", [](OrderedJSON& j) { j["text"] = 3; }, DecodingError::Kind::typeMismatch},
        {"id is fractional", [](OrderedJSON& j) { j["segments"][0]["id"] = 1.5; }, DecodingError::Kind::dataCorrupted},
        {"token key not decimal",
         [](OrderedJSON& j) {
             // The nested braces build an object with one member, replacing the valid map of the
             // first token.
             j["segments"][0]["tokenLogProbs"][0] = {{"abc", 1.0}};
         },
         DecodingError::Kind::dataCorrupted},
        {"token key with a suffix",
         [](OrderedJSON& j) {
             // A parser that stops at the first non-digit would take this as 12, so the case shows
             // that the whole key must be a number.
             j["segments"][0]["tokenLogProbs"][0] = {{"12x", 1.0}};
         },
         DecodingError::Kind::dataCorrupted},
        {"token key empty",
         [](OrderedJSON& j) {
             // An empty key has no digits and must fail, not turn into token 0.
             j["segments"][0]["tokenLogProbs"][0] = {{"", 1.0}};
         },
         DecodingError::Kind::dataCorrupted},
        {"seek time is text", [](OrderedJSON& j) { j["seekTime"] = "1"; }, DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps earlier damage from adding up.
        auto json = valid;
        c.damage(json);
        EXPECT_EQ(failureKind(json.dump(), [](const JSONReader& r) { TranscriptionResult{r}; }), c.kind) << c.name;
    }
    // Unknown keys are ignored both at the top level and inside a segment.
    auto extra = valid;
    extra["unknown"] = true;
    extra["segments"][0]["unknown"] = {1};
    EXPECT_EQ(TranscriptionResult(JSONReader(extra)).segments().size(), 1u);
    // A leading minus is accepted: the key "-5" becomes token -5, so decoding does not limit
    // tokens to the non-negative range.
    auto negativeKey = valid;
    negativeKey["segments"][0]["tokenLogProbs"][0] = {{"-5", 1.0}};
    EXPECT_EQ(TranscriptionResult(JSONReader(negativeKey)).segments()[0].tokenLogProbs[0].at(-5), 1.0f);
}

// Segments without word timings and segments with an empty list of them are different states, and
// both must survive encoding: the first omits the key, the second writes [].
TEST(TranscriptionResultTest, AbsentWordsDifferFromAnEmptyList) {
    auto segment = fullSegment();
    segment.words.reset();
    const auto json = segment.encode();
    EXPECT_FALSE(json.contains("words"));
    EXPECT_FALSE(TranscriptionSegment::decode(JSONReader(json)).words.has_value());

    // An explicit null reads the same as a missing key, although encoding never produces it for
    // this segment.
    auto withNull = json;
    withNull["words"] = nullptr;
    EXPECT_FALSE(TranscriptionSegment::decode(JSONReader(withNull)).words.has_value());

    auto withEmpty = json;
    withEmpty["words"] = OrderedJSON::array();
    const auto empty = TranscriptionSegment::decode(JSONReader(withEmpty));
    ASSERT_TRUE(empty.words.has_value());
    EXPECT_TRUE(empty.words->empty());
    EXPECT_NE(empty, segment);
    EXPECT_EQ(empty.encode()["words"].dump(), "[]");
}

TEST(TranscriptionResultTest, NonFiniteFiguresFailEncoding) {
    auto segment = fullSegment();
    segment.compressionRatio = std::numeric_limits<float>::infinity();
    // The first segment is valid and the second is not, so the path must name index 1. An encoder
    // that lost track of the position could not pass.
    const TranscriptionResult result("x", {fullSegment(), segment}, "en", {});
    try {
        result.encode();
        ADD_FAILURE() << "encoded an infinite ratio";
    } catch (const EncodingError& error) {
        EXPECT_EQ(describeCodingPath(error.codingPath()), "segments.Index 1.compressionRatio");
    }
    // The seek time belongs to the result itself, so this checks the same rule outside the
    // segments.
    EXPECT_THROW(TranscriptionResult("x", {}, "en", {}, std::nanf("")).encode(), EncodingError);
}

TEST(TranscriptionResultTest, EqualityAndHashingAreMemberWise) {
    const auto a = fullSegment();
    auto noSpeech = a;
    noSpeech.noSpeechProb = 0.02f;
    EXPECT_NE(a, noSpeech);

    auto nan1 = a;
    nan1.avgLogprob = std::nanf("");
    // NaN is unequal to itself, so a segment holding one is unequal to itself as well. Such a
    // segment could not be found again in a hash set.
    EXPECT_NE(nan1, nan1);

    // Zero and minus zero compare equal but differ in their bits. Equal segments must hash alike,
    // so the hash cannot be taken from the raw bits of the float without treating zero specially.
    auto positiveZero = a;
    positiveZero.start = 0.0f;
    auto negativeZero = a;
    negativeZero.start = -0.0f;
    EXPECT_EQ(positiveZero, negativeZero);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(positiveZero), std::hash<TranscriptionSegment>{}(negativeZero));

    auto noWords = a;
    noWords.words.reset();
    auto emptyWords = a;
    emptyWords.words = std::vector<WordTiming>{};
    EXPECT_NE(noWords, emptyWords);
    // Unequal values may share a hash in general; this pins that the presence of a word list feeds
    // into the hash.
    EXPECT_NE(std::hash<TranscriptionSegment>{}(noWords), std::hash<TranscriptionSegment>{}(emptyWords));

    // The repeated segment collapses, leaving a and noSpeech, which shows that hash and equality
    // work together in a container.
    std::unordered_set<TranscriptionSegment> set{a, noSpeech, a};
    EXPECT_EQ(set.size(), 2u);
    std::unordered_set<WordTiming> words{word("a", 1), word("a", 1), word("b", 1)};
    EXPECT_EQ(words.size(), 2u);

    // The duration is end minus start without clamping: 1.5 - 2.0 gives -0.5 for a segment that
    // ends before it starts.
    const TranscriptionSegment backwards{.start = 2.0f, .end = 1.5f};
    EXPECT_EQ(backwards.duration(), -0.5f);
    EXPECT_EQ(word("w", 1.0f).duration(), 0.5f);
}

// A segment counts as contained when its start equals that of some element. The text plays no
// part, so a differing text still matches and an equal text does not help.
TEST(TranscriptionResultTest, ContainsComparesOnlyTheStart) {
    const std::vector<TranscriptionSegment> segments = {TranscriptionSegment{.start = 1.0f, .text = "a"},
                                                        TranscriptionSegment{.start = 2.5f, .text = "b"}};
    EXPECT_TRUE(contains(segments, TranscriptionSegment{.start = 2.5f, .text = "other"}));
    // nextafter gives the smallest float above 2.5, so even the least difference must fail and no
    // tolerance is allowed.
    EXPECT_FALSE(contains(segments, TranscriptionSegment{.start = std::nextafter(2.5f, 3.0f), .text = "b"}));
    EXPECT_FALSE(contains({}, segments[0]));
}

TEST(TranscriptionResultTest, AllWordsConcatenatesSegmentWords) {
    EXPECT_TRUE(TranscriptionResult().allWords().empty());
    TranscriptionSegment three{.words = std::vector<WordTiming>{word("a", 0), word("b", 1), word("c", 2)}};
    // Placed between two segments with words, so a loop that stopped at the first segment without
    // words would lose "d" and "e".
    TranscriptionSegment none{};
    TranscriptionSegment two{.words = std::vector<WordTiming>{word("d", 3), word("e", 4)}};
    const TranscriptionResult result("", {three, none, two}, "en", {});
    std::string order;
    for (const auto& w : result.allWords()) order += w.word;
    EXPECT_EQ(order, "abcde");
    const TranscriptionResult noWords("", {none, none}, "en", {});
    EXPECT_TRUE(noWords.allWords().empty());
}

TEST(TranscriptionResultTest, LogSegmentsWritesOneDebugLinePerSegment) {
    const TranscriptionResult result("",
                                     {TranscriptionSegment{.start = 1.5f, .end = 3.25f, .text = " Hi"},
                                      TranscriptionSegment{.start = 4, .end = 5, .text = "x"}},
                                     "en", {});
    {
        // The scope ends this capture before the next one starts at another level. Segment lines
        // are debug output, so nothing may appear at info.
        testing::LogCapture capture(Logging::LogLevel::info);
        result.logSegments();
        EXPECT_TRUE(capture.lines().empty());
    }
    testing::LogCapture capture(Logging::LogLevel::debug);
    result.logSegments();
    // Times have two decimals. The two spaces before Hi are the separator and the space that
    // begins the segment's own text, which is not trimmed.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[Segment 0] [1.50 --> 3.25]  Hi", "[Segment 1] [4.00 --> 5.00] x"}));
    // Without clearing, the two earlier lines would make the check for the empty result fail.
    capture.clear();
    TranscriptionResult().logSegments();
    EXPECT_TRUE(capture.lines().empty());
}

// Each outcome keeps its position: a success becomes an optional with its list and a failure
// becomes an empty optional, its error being discarded. A success with no results stays distinct
// from a failure, as the third entry shows.
TEST(TranscriptionResultTest, ToOptionalArraysDropsErrors) {
    const TranscriptionResults two = {std::make_shared<TranscriptionResult>("a"),
                                      std::make_shared<TranscriptionResult>("b")};
    const std::vector<Result<TranscriptionResults>> outcomes = {
        Result<TranscriptionResults>::success(two),
        Result<TranscriptionResults>::failure(std::make_exception_ptr(std::runtime_error("failed"))),
        Result<TranscriptionResults>::success({}),
    };
    const auto optional = toOptionalArrays(outcomes);
    ASSERT_EQ(optional.size(), 3u);
    ASSERT_TRUE(optional[0].has_value());
    // The elements are shared pointers, so this equality means the same result objects, not copies
    // with equal content.
    EXPECT_EQ(*optional[0], two);
    EXPECT_FALSE(optional[1].has_value());
    ASSERT_TRUE(optional[2].has_value());
    EXPECT_TRUE(optional[2]->empty());
}

// A subclass that records its reads, to show the operations dispatch dynamically.
class CountingResult : public TranscriptionResult {
public:
    using TranscriptionResult::TranscriptionResult;
    std::string text() const override {
        ++reads;
        return "overridden";
    }
    // Mutable because text() is const and must still count. It is a plain int, so reads have to
    // stay on one thread.
    mutable int reads = 0;
};

// Each modify call hands the stored value to the given function by reference, so changes build on
// what is there: "a" becomes "ab". The second half shows that a subclass override is used even by
// the base class's own operations.
TEST(TranscriptionResultTest, FieldsChangeInPlaceAndOperationsCanBeOverridden) {
    TranscriptionResult result("a", {}, "en", {});
    result.modifyText([](std::string& text) { text += "b"; });
    result.modifySegments([](auto& segments) { segments.push_back(TranscriptionSegment{.id = 9}); });
    result.modifyTimings([](TranscriptionTimings& timings) { timings.totalDecodingLoops += 3; });
    result.modifySeekTime([](std::optional<float>& seek) { seek = 1.5f; });
    result.modifyLanguage([](std::string& language) { language = "fr"; });
    EXPECT_EQ(result.text(), "ab");
    EXPECT_EQ(result.segments().at(0).id, 9);
    EXPECT_EQ(result.timings().totalDecodingLoops, 3.0);
    EXPECT_EQ(result.seekTime(), 1.5f);
    EXPECT_EQ(result.language(), "fr");

    // Decoding needs every timing key, so the timings come from encoding a default sheet and are
    // spliced into the text.
    const auto json = parseJSON(R"({"text": "t", "segments": [], "language": "en", "seekTime": null,
                                    "timings": )" +
                                TranscriptionTimings{}.encode().dump() + "}");
    const CountingResult counting{JSONReader(json)};
    const TranscriptionResult& base = counting;
    EXPECT_EQ(base.text(), "overridden");
    // encode is not overridden, yet it obtains the text through the virtual call and so sees the
    // subclass's value.
    EXPECT_EQ(base.encode()["text"], "overridden");
    // One read comes from the call through the base reference and one from encode, so encode reads
    // the text exactly once and construction adds no read.
    EXPECT_EQ(counting.reads, 2);
}

TEST(TranscriptionResultTest, StatesAndProgressDescribeThemselves) {
    EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
    EXPECT_EQ(description(TranscriptionState::finished), "Finished");
    EXPECT_EQ(allCases<TranscriptionState>.size(), 3u);
    const TranscriptionProgress progress{.text = "partial", .tokens = {1, 2}};
    // Fields left out take their defaults: window 0, no temperature, and a default timing sheet,
    // recognisable by its 0.001 seconds of audio.
    EXPECT_EQ(progress.windowId, 0);
    EXPECT_FALSE(progress.temperature.has_value());
    EXPECT_EQ(progress.timings.inputAudioSeconds, 0.001);
}

}  // namespace
}  // namespace sonara
