/*
 * Checks the layer that resolves special token ids, collects language tokens and splits token ids
 * into words on top of the platform tokenizer. Two sources feed the tests: real tokenizer folders,
 * loaded once per name and shared, and tiny tokenizers built in memory to control which special
 * names exist and how large the vocabulary is. Ids are looked up by name first and taken from a
 * layout chosen by vocabulary size when the name is missing. The splitting tests then cover the
 * path that breaks at spaces and punctuation, the path that groups whole characters, and the
 * choice between them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "platform/tokenizer/BpeTokenizer.h"
#include "platform/tokenizer/ByteLevel.h"

namespace sonara {
namespace {

using platform::tokenizer::BpeTokenizer;
using platform::tokenizer::ByteLevel;
using Ids = std::vector<std::int64_t>;

// Loads a real tokenizer on first use and keeps it in a static map, so later tests asking for the
// same name share one object. Sharing works because the wrapper is handed out as const.
std::shared_ptr<const WhisperTokenizerWrapper> whisperTokenizer(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const WhisperTokenizerWrapper>> loaded;
    // operator[] creates an empty slot for a new name, and the reference lets the load below fill
    // it in place.
    auto& slot = loaded[name];
    if (!slot) {
        const std::filesystem::path folder = std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / name;
        slot = std::make_shared<WhisperTokenizerWrapper>(BpeTokenizer::fromFolder(folder), folder);
    }
    return slot;
}

// A byte-level tokenizer with ids 0..255 for the bytes and the given added tokens; its vocabulary
// size is one past the highest id.
std::shared_ptr<const WhisperTokenizerWrapper> madeTokenizer(const std::vector<std::pair<int, std::string>>& added) {
    // The vocabulary is keyed by the byte-level spelling of each byte, not by the raw byte, since
    // bytes such as 0x80 alone are not valid UTF-8 and could not stand in JSON text. With an empty
    // merge list nothing joins, so a text encodes to one id per byte.
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[ByteLevel::toChars(std::string(1, static_cast<char>(b)))] = b;
    nlohmann::json tokens = nlohmann::json::array();
    for (const auto& [id, content] : added) tokens.push_back({{"id", id}, {"content", content}, {"special", true}});
    const nlohmann::json file = {
        {"added_tokens", tokens},
        {"pre_tokenizer", {{"type", "ByteLevel"}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
    };
    return std::make_shared<WhisperTokenizerWrapper>(BpeTokenizer::fromJson(file.dump(), std::nullopt), std::nullopt);
}

// The ids of a text without the template's tokens around it.
Ids textIds(const WhisperTokenizer& tokenizer, const std::string& text) {
    // The template puts two tokens before the text and one after it. The encoding must therefore
    // hold at least three ids, or the two iterators would cross.
    const Ids ids = tokenizer.encode(text);
    return Ids(ids.begin() + 2, ids.end() - 1);
}

// Joins id lists in order, so that table rows can mix encoded text with single tokens such as a
// timestamp.
Ids concat(std::initializer_list<Ids> parts) {
    Ids all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Compares three real vocabularies with known ids, then shows that the size-based layout agrees
// with them and that the language set is complete.
TEST(WhisperTokenizerWrapperTest, RealFilesResolveEverySpecialTokenByLookup) {
    struct Case {
        const char* name;
        SpecialTokens expected;
        std::size_t languages;
    };
    // The ids stand in the constructor's order: end, English, no speech, no timestamps, first
    // special, start of previous, start of transcript, first time, transcribe, translate,
    // whitespace. The English-only file lies one below the multilingual one throughout, except for
    // whitespace. The large one has one more language, so ids after the languages move up by one,
    // as with no speech from 50362 to 50363.
    const Case cases[] = {
        {"whisper-tiny.en", {50256, 50258, 50361, 50362, 50256, 50360, 50257, 50363, 50358, 50357, 220}, 99},
        {"whisper-tiny", {50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220}, 99},
        {"whisper-large-v3", {50257, 50259, 50363, 50364, 50257, 50362, 50258, 50365, 50360, 50359, 220}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokenizer = whisperTokenizer(c.name);
        const SpecialTokens& s = tokenizer->specialTokens();
        EXPECT_EQ(s, c.expected);
        // Every named token came from the file, not from a fallback.
        const std::pair<std::int64_t, const char*> named[] = {
            // clang-format off
            {s.endToken, "<|endoftext|>"},         {s.englishToken, "<|en|>"},
            {s.noSpeechToken, "<|nocaptions|>"},   {s.noTimestampsToken, "<|notimestamps|>"},
            {s.startOfPreviousToken, "<|startofprev|>"}, {s.startOfTranscriptToken, "<|startoftranscript|>"},
            {s.timeTokenBegin, "<|0.00|>"},        {s.transcribeToken, "<|transcribe|>"},
            // clang-format on
            {s.translateToken, "<|translate|>"},
        };
        for (const auto& [id, text] : named) EXPECT_EQ(tokenizer->convertIdToToken(id), text);
        // The byte-level alphabet writes byte 0x20 as U+0120, which is C4 A0 in UTF-8, so the raw
        // vocabulary text is not a plain space.
        EXPECT_EQ(tokenizer->convertIdToToken(s.whitespaceToken), "\xC4\xA0");  // the vocabulary's space
        // The layout of the vocabulary's size gives the same ids.
        EXPECT_EQ(WhisperTokenizerWrapper::fallbackTokens(tokenizer->tokenizer()->vocabularySize()), s);

        const auto& languages = tokenizer->allLanguageTokens();
        EXPECT_EQ(languages.size(), c.languages);
        EXPECT_TRUE(languages.contains(s.englishToken));
        EXPECT_EQ(languages.contains(*tokenizer->convertTokenToId("<|ru|>")), true);
        EXPECT_FALSE(languages.contains(s.transcribeToken));
        // The open range between these bounds has exactly as many ids as the set: for whisper-tiny
        // 50358 - 50258 - 1 = 99. Together with the size check above, the bounds therefore fix the
        // whole set.
        for (const std::int64_t id : languages) {
            EXPECT_GT(id, s.startOfTranscriptToken);
            EXPECT_LT(id, s.translateToken);
        }
    }
}

// The platform tokenizer serves as the reference for encoding, decoding and lookup. Unknown names
// and ids must come back as nullopt, not as an error or a substitute id.
TEST(WhisperTokenizerWrapperTest, ForwardsTextWorkToThePlatformTokenizer) {
    const auto tokenizer = whisperTokenizer("whisper-tiny");
    const auto& platform = *tokenizer->tokenizer();
    const std::string text = "Привет, world!";
    EXPECT_EQ(tokenizer->encode(text), platform.encode(text));
    const Ids ids = tokenizer->encode(text);
    EXPECT_EQ(tokenizer->decode(ids), platform.decode(ids));
    // The round trip uses the text's own ids, because the template's tokens are not part of the
    // text.
    EXPECT_EQ(tokenizer->decode(textIds(*tokenizer, text)), text);
    EXPECT_EQ(tokenizer->convertTokenToId("<|ru|>"), platform.tokenToId("<|ru|>"));
    EXPECT_EQ(tokenizer->convertTokenToId("<|xx|>"), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(50258), "<|startoftranscript|>");
    EXPECT_EQ(tokenizer->convertIdToToken(99999), std::nullopt);
    EXPECT_EQ(tokenizer->tokenizerFolder(),
              std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny");
}

// When no special name is found, the vocabulary size picks the ids. Sizes 51864, 51865 and 51866
// have their own layouts; sizes below or above them, here 300 and 60000, take the defaults, which
// are the 51865 layout.
TEST(WhisperTokenizerWrapperTest, MissingNamesTakeTheIdsOfTheVocabularyLayout) {
    using W = WhisperTokenizerWrapper;
    const SpecialTokens defaults(W::defaultEndToken, W::defaultEnglishToken, W::defaultNoSpeechToken,
                                 W::defaultNoTimestampsToken, W::defaultSpecialTokenBegin,
                                 W::defaultStartOfPreviousToken, W::defaultStartOfTranscriptToken,
                                 W::defaultTimeTokenBegin, W::defaultTranscribeToken, W::defaultTranslateToken,
                                 W::defaultWhitespaceToken);
    struct Case {
        int vocabularySize;
        SpecialTokens expected;
    };
    const Case cases[] = {
        {51864, {50256, 50258, 50361, 50362, 50256, 50360, 50257, 50363, 50358, 50357, 220}},
        {51865, defaults},
        {51866, {50257, 50259, 50363, 50364, 50257, 50362, 50258, 50365, 50360, 50359, 220}},
        {300, defaults},
        {60000, defaults},
    };
    // One added token at the top id sets the size: for 51864 it gets id 51863, and the size is one
    // past that.
    for (const auto& c : cases) {
        // A tokenizer that names none of the special tokens, with this many ids.
        const auto tokenizer = madeTokenizer({{c.vocabularySize - 1, "<|other|>"}});
        EXPECT_EQ(tokenizer->specialTokens(), c.expected) << c.vocabularySize;
        // Languages are found by name alone. The layout supplies an English id, yet that does not
        // put it into the set.
        EXPECT_TRUE(tokenizer->allLanguageTokens().empty());
    }
    // The defaults row compares the constants with themselves and would pass if they changed, so
    // two of them are also checked as numbers.
    EXPECT_EQ(defaults.endToken, 50257);
    EXPECT_EQ(defaults.specialTokenBegin, 50257);
}

// A name present in the file beats the layout even when its id is far from the usual place, and
// names that are absent still fall back one by one.
TEST(WhisperTokenizerWrapperTest, NamedTokensWinOverTheLayout) {
    // clang-format off
    const auto spelt = madeTokenizer({{300, "<|endoftext|>"}, {299, "<|en|>"}, {301, "<|ru|>"}, {302, "<|nospeech|>"},
                                      {303, "<|nocaptions|>"}, {304, "<|yue|>"}, {305, "<|xx|>"}});
    // clang-format on
    const SpecialTokens& s = spelt->specialTokens();
    EXPECT_EQ(s.endToken, 300);
    // The first special id follows the end token that was found, 300, and not the default 50257.
    // The language set below depends on it, since 299 falls under that limit.
    EXPECT_EQ(s.specialTokenBegin, 300);
    EXPECT_EQ(s.englishToken, 299);
    EXPECT_EQ(s.noSpeechToken, 302);  // "<|nospeech|>" comes before "<|nocaptions|>"
    EXPECT_EQ(s.transcribeToken, WhisperTokenizerWrapper::defaultTranscribeToken);
    // "<|en|>" is not above the first special token; "<|xx|>" is no language.
    EXPECT_EQ(spelt->allLanguageTokens(), (std::unordered_set<std::int64_t>{301, 304}));

    // The top id 51863 gives a size of 51864, whose layout would put no speech at 50361. The named
    // token at 303 must still win, and this file has no "<|nospeech|>" to come before it.
    const auto hub = madeTokenizer({{303, "<|nocaptions|>"}, {51863, "<|30.00|>"}});
    EXPECT_EQ(hub->specialTokens().noSpeechToken, 303);
}

// The id of a vocabulary token given as raw text ("Hello", " world").
std::int64_t vocabularyId(const WhisperTokenizer& tokenizer, const std::string& text) {
    const auto id = tokenizer.convertTokenToId(ByteLevel::toChars(text));
    // ADD_FAILURE records the failure and carries on. A fatal ASSERT would not compile here,
    // because it returns without a value; the caller gets -1 instead, an id no vocabulary holds.
    if (!id) ADD_FAILURE() << "no token " << text;
    return id.value_or(-1);
}

// Words of a split, with their tokens as texts, for readable failures.
std::vector<std::string> tokenTexts(const WhisperTokenizer& tokenizer, const WordTokens& split) {
    std::vector<std::string> texts;
    for (const auto& ids : split.wordTokens) texts.push_back(tokenizer.decode(ids));
    return texts;
}

// On the space path a subword opens a new word when it begins with a space, is a special token or
// is bare punctuation; otherwise it joins the word before it. That is why "lo" joins the end
// token, and why "'t" stays with " don" although it starts with an apostrophe.
TEST(WhisperTokenizerWrapperTest, SplitsOnSpacesAndPunctuation) {
    const auto tokenizer = whisperTokenizer("whisper-tiny");
    const auto id = [&](const std::string& text) { return vocabularyId(*tokenizer, text); };
    const std::int64_t firstTime = tokenizer->specialTokens().timeTokenBegin;
    const std::int64_t end = tokenizer->specialTokens().endToken;
    using Words = std::vector<std::string>;
    // The two expected lists run in parallel: wordTokens[i] holds the ids behind words[i].
    struct Case {
        const char* name;
        Ids ids;
        Words words;
        std::vector<Ids> wordTokens;
    };
    const Case cases[] = {
        // clang-format off
        {"empty", {}, {}, {}},
        {"three words", {id("Hello"), id(" world"), id("!")}, {"Hello", " world", "!"},
         {{id("Hello")}, {id(" world")}, {id("!")}}},
        {"subwords join", {id("He"), id("llo")}, {"Hello"}, {{id("He"), id("llo")}}},
        {"timestamp takes the next subword", {firstTime, id("Hello"), id(" world")},
         {"<|0.00|>Hello", " world"}, {{firstTime, id("Hello")}, {id(" world")}}},
        {"special token starts a word", {id("Hello"), end, id("lo")}, {"Hello", "<|endoftext|>lo"},
         {{id("Hello")}, {end, id("lo")}}},
        // clang-format on
        {"contraction is no punctuation",
         {id(" don"), id("'t"), id(".")},
         {" don't", "."},
         {{id(" don"), id("'t")}, {id(".")}}},
        {"punctuation with a tab around it",
         {id("Hi"), id("\t"), id(",")},
         {"Hi\t", ","},
         {{id("Hi"), id("\t")}, {id(",")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WordTokens split = tokenizer->splitToWordTokens(c.ids);
        EXPECT_EQ(split.words, c.words);
        EXPECT_EQ(split.wordTokens, c.wordTokens) << ::testing::PrintToString(tokenTexts(*tokenizer, split));
    }
}

// The language "zh" sends these ids down the character path, which collects tokens until they
// decode to complete characters. A UTF-8 character can be spread over several tokens, and cutting
// between them would leave broken text.
TEST(WhisperTokenizerWrapperTest, CharacterPathKeepsCharactersWhole) {
    const auto tokenizer = whisperTokenizer("whisper-tiny");
    // Looks up the token of one raw byte, which makes it possible to build sequences that no valid
    // text would encode to.
    const auto byteId = [&](char byte) { return vocabularyId(*tokenizer, std::string(1, byte)); };
    // U+FFFD in UTF-8, the character a decoder puts in place of bytes it cannot read.
    const std::string r = "\xEF\xBF\xBD";
    const Ids dog = textIds(*tokenizer, "狗");
    // The rows below need a character that spans exactly two tokens, and use dog[0] as its
    // incomplete first half. The fatal check also keeps that index in range.
    ASSERT_EQ(dog.size(), 2u);
    struct Case {
        const char* name;
        Ids ids;
        std::vector<std::string> words;
        std::vector<Ids> wordTokens;
    };
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"a character over two tokens",
         concat({textIds(*tokenizer, "我"), dog}),
         {"我", "狗"},
         {textIds(*tokenizer, "我"), dog}},
        {"an incomplete character the full text shows as U+FFFD", concat({dog, {dog[0]}}), {"狗", r}, {dog, {dog[0]}}},
        // F0 alone is U+FFFD in the whole text too; the bytes after it join "A" there, so the
        // pending group never completes and is left out.
        {"a pending group is dropped",
         {byteId('\xF0'), byteId('\x9F'), byteId('\x8E'), byteId('A')},
         {r},
         {{byteId('\xF0')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last row one of the four ids comes back, so on this path the split need not cover
        // its whole input.
        const WordTokens split = tokenizer->splitToWordTokens(c.ids, "zh");
        EXPECT_EQ(split.words, c.words);
        EXPECT_EQ(split.wordTokens, c.wordTokens);
    }
}

// The script of the decoded text and the decoding language can each select the character path.
TEST(WhisperTokenizerWrapperTest, ChoosesThePathFromTheScriptOrTheDecodingLanguage) {
    const auto tokenizer = whisperTokenizer("whisper-tiny");
    const auto id = [&](const std::string& text) { return vocabularyId(*tokenizer, text); };
    // Two subwords of one word tell the paths apart: the space path joins them into "Hello", the
    // character path keeps "He" and "llo" separate.
    const Ids hello = {id("He"), id("llo")};
    const std::string chinese = "我们今天去公园散步";
    const std::string thai = "สวัสดีครับ";
    const std::int64_t firstTime = tokenizer->specialTokens().timeTokenBegin;
    // On the space path a text without spaces or punctuation stays one word (after a special token,
    // two); on the character path it falls into its whole-character groups.
    struct Case {
        const char* name;
        Ids ids;
        std::optional<std::string_view> language;
        bool byCharacter;
    };
    // Script wins over language: Thai text goes by character even with "en". For Latin text the
    // language decides, and its code is matched whole, so "zh-Hans" does not switch paths while
    // "ja" and "yue" do. In the last row two Chinese characters among nine Latin letters are not
    // enough to change the path.
    const Case cases[] = {
        {"Latin text, no language", hello, std::nullopt, false},
        {"Latin text, English", hello, "en", false},
        {"Latin text, Japanese decoding", hello, "ja", true},
        {"Latin text, Cantonese decoding", hello, "yue", true},
        {"Latin text, a Chinese variant", hello, "zh-Hans", false},
        {"Chinese text", textIds(*tokenizer, chinese), std::nullopt, true},
        {"Chinese text after a timestamp", concat({{firstTime}, textIds(*tokenizer, chinese)}), std::nullopt, true},
        {"Thai text, English decoding", textIds(*tokenizer, thai), "en", true},
        {"Latin text around a Chinese word", textIds(*tokenizer, "wesay你好here"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WordTokens split = tokenizer->splitToWordTokens(c.ids, c.language);
        // A leading timestamp may form a word of its own, so one extra word is allowed for it.
        // front() requires rows with at least one id.
        const std::size_t leading = c.ids.front() >= tokenizer->specialTokens().specialTokenBegin ? 1 : 0;
        if (c.byCharacter) {
            EXPECT_GT(split.words.size(), leading + 1) << ::testing::PrintToString(split.words);
        } else {
            EXPECT_EQ(split.words.size(), leading + 1) << ::testing::PrintToString(split.words);
        }
        // Whichever path is taken, the words put together must give the decoded text, so no
        // character is lost or doubled at a boundary.
        std::string joined;
        for (const auto& word : split.words) joined += word;
        EXPECT_EQ(joined, tokenizer->decode(c.ids));
    }
}

}  // namespace
}  // namespace sonara
