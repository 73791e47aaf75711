/*
 * Checks BpeTokenizer at two levels. The parameterized tests load real Whisper vocabularies,
 * compare the encodings with ids from a Python reference script run as a child process, and decode
 * them back. The other tests edit the JSON of a small fixture tokenizer to isolate one rule at a
 * time, from merging to loading from a folder. Encodings come wrapped in template tokens, so the
 * real-file tests cut two leading ids and one trailing id before they compare the text between.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizer/BpeTokenizer.h"
#include "platform/tokenizer/TokenizerError.h"
#include "tests/platform/tokenizer/TokenizerFixtures.h"

namespace platform::tokenizer {
namespace {

using Ids = std::vector<TokenId>;

// Repeats whole strings, which std::string's fill constructor cannot do: an emoji is several bytes
// long.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct TextCase {
    const char* name;
    std::string text;
};

// One list feeds both the reference script and the tokenizer, so their results pair up by index.
// The entry with long pieces has unbroken runs of 500 marks, 100 emoji and 900 letters, which puts
// hundreds of symbols into a single word.
const std::vector<TextCase>& sampleTexts() {
    static const std::vector<TextCase> texts = {
        {"english", "And so my fellow Americans, ask not what your country can do for you."},
        {"contractions", "I'm sure they'll say it's what we'd've DONE'S, don't 'sup"},
        {"russian", "Съешь же ещё этих мягких французских булок, да выпей чаю."},
        {"mixed", "Встреча в 10:30 at the café — ok? Да, Berlin-Москва!"},
        {"chinese", "我们今天去公园散步，天气很好。"},
        {"japanese", "東京は日本の首都です。カタカナもひらがなも。"},
        {"emoji", "Hi 👋🏽 team 🎉🎉🎉 👨‍👩‍👧 ok👍"},
        {"digits", "3.14159 26535 8979323846 1,000,000 ¹²³ ٣٤٥ 2024年"},
        {"whitespace runs", "  leading\t\ttabs\n\n\nnewlines   trailing   "},
        {"unicode spaces", "a\u00a0b\u3000c \u2009d\u200a\n e"},
        {"punctuation", "Wait... what?!?! (yes) [no] {maybe} --- *** \"quoted\" 'single'"},
        {"other scripts", "안녕하세요 مرحبا بالعالم สวัสดีครับ שלום Γειά σου"},
        {"combining marks", "e\u0301 n\u0303 A\u030a x\u0336y"},
        {"long pieces", std::string(500, '!') + "x" + repeat("🎉", 100) + " " + repeat("abc", 300)},
        {"empty", ""},
    };
    return texts;
}

// The reference encoder's ids for each text, from a rank file.
std::vector<Ids> referenceIds(const std::string& rankFile, const std::vector<TextCase>& texts) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("parlo-bpe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    nlohmann::json input = nlohmann::json::array();
    for (const auto& t : texts) input.push_back(t.text);
    // The texts travel in a file, so their quotes and line breaks never pass through the shell.
    // The temporary stream closes with this statement, before the script opens the file.
    std::ofstream(folder / "in.json") << input.dump();
    const std::string script = std::string(PARLO_SOURCE_ROOT) + "/tests/platform/tokenizer/bpe_reference.py";
    const std::string command = "/usr/bin/python3 '" + script + "' '" +
                                (fixtures::sharedData() / "whisper-assets" / rankFile).string() + "' < '" +
                                (folder / "in.json").string() + "' > '" + (folder / "out.json").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(folder / "out.json");
    std::stringstream output;
    output << in.rdbuf();
    // Comes after the output is read and before the status is checked, so a failed run leaves no
    // files behind either.
    std::filesystem::remove_all(folder);
    if (status != 0) throw std::runtime_error("reference encoder failed: " + command);
    return nlohmann::json::parse(output.str()).get<std::vector<Ids>>();
}

struct WhisperFile {
    const char* folder;
    const char* rankFile;
    std::size_t vocabularySize;
    TokenId endOfText;
    TokenId startOfTranscript;
    TokenId noTimestamps;
};

// The last two share a rank file but differ by one in vocabulary size and in noTimestamps, so the
// rank file alone cannot tell the special ids.
const WhisperFile whisperFiles[] = {
    {"whisper-tiny.en", "gpt2.tiktoken", 51864, 50256, 50257, 50362},
    {"whisper-tiny", "multilingual.tiktoken", 51865, 50257, 50258, 50363},
    {"whisper-large-v3", "multilingual.tiktoken", 51866, 50257, 50258, 50364},
};

class WhisperFileTest : public testing::TestWithParam<WhisperFile> {
protected:
    // GoogleTest constructs a new fixture for each test, so the static cache is what keeps a
    // vocabulary from being loaded again every time. If loading throws, the slot stays null and
    // the next test tries again.
    static std::shared_ptr<const BpeTokenizer> load(const std::string& folder) {
        static std::map<std::string, std::shared_ptr<const BpeTokenizer>> cache;
        auto& slot = cache[folder];
        if (!slot) slot = BpeTokenizer::fromFolder(fixtures::whisperFolder(folder));
        return slot;
    }
    // GetParam() is already valid while the fixture is constructed, so the member can be loaded
    // here without a SetUp().
    std::shared_ptr<const BpeTokenizer> tokenizer = load(GetParam().folder);
};

TEST_P(WhisperFileTest, KnowsItsVocabularyAndSpecialTokens) {
    const auto& file = GetParam();
    EXPECT_EQ(tokenizer->vocabularySize(), file.vocabularySize);
    EXPECT_EQ(tokenizer->tokenToId("<|endoftext|>"), file.endOfText);
    EXPECT_EQ(tokenizer->tokenToId("<|startoftranscript|>"), file.startOfTranscript);
    EXPECT_EQ(tokenizer->tokenToId("<|notimestamps|>"), file.noTimestamps);
    EXPECT_EQ(tokenizer->tokenToId("<|0.00|>"), file.noTimestamps + 1);
    // The timestamps go up by 0.02 and fill the end of the vocabulary. For whisper-tiny, <|0.00|>
    // is 50364 and <|30.00|> lies 1500 steps later at 51864, the last id of 51865.
    EXPECT_EQ(tokenizer->idToToken(static_cast<TokenId>(file.vocabularySize) - 1), "<|30.00|>");
    // Ordinary tokens are spelt byte-level: the space is "Ġ".
    EXPECT_EQ(tokenizer->tokenToId("\xC4\xA0"), 220);
    EXPECT_EQ(tokenizer->idToToken(220), "\xC4\xA0");
    // Lookup takes the byte-level spelling as it is and does not convert raw text first.
    EXPECT_EQ(tokenizer->tokenToId(" "), std::nullopt);
    EXPECT_EQ(tokenizer->tokenToId("<|nosuchtoken|>"), std::nullopt);
    // Ids run from 0 to the size minus one, so the size itself is the first one outside.
    EXPECT_EQ(tokenizer->idToToken(static_cast<TokenId>(file.vocabularySize)), std::nullopt);
    EXPECT_EQ(tokenizer->idToToken(-1), std::nullopt);
    for (const TokenId id : {TokenId{0}, TokenId{220}, TokenId{1002}, file.endOfText, file.noTimestamps}) {
        EXPECT_EQ(tokenizer->tokenToId(*tokenizer->idToToken(id)), id) << id;
    }
}

TEST_P(WhisperFileTest, EncodesLikeTheReferenceAndDecodesBack) {
    const auto& file = GetParam();
    const auto& texts = sampleTexts();
    const auto expected = referenceIds(file.rankFile, texts);
    // The loop indexes both lists, so a short reply from the script has to stop the test here.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].name);
        const Ids ids = tokenizer->encode(texts[i].text);
        // The three template tokens are there even for the empty text. With fewer ids, the
        // indexing and the iterator range below would be invalid.
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ(ids[0], file.startOfTranscript);
        EXPECT_EQ(ids[1], file.noTimestamps);
        EXPECT_EQ(ids.back(), file.endOfText);
        EXPECT_EQ(Ids(ids.begin() + 2, ids.end() - 1), expected[i]);
        // Template tokens are written out by decode() as their text, not dropped.
        EXPECT_EQ(tokenizer->decode(ids), "<|startoftranscript|><|notimestamps|>" + texts[i].text + "<|endoftext|>");
    }
}

// The text of `ids` without the template's two leading and one trailing token.
Ids body(const Ids& ids) { return Ids(ids.begin() + 2, ids.end() - 1); }

TEST_P(WhisperFileTest, SplitsOutAddedTokensBeforeEncoding) {
    const TokenId english = *tokenizer->tokenToId("<|en|>");
    const TokenId firstTime = *tokenizer->tokenToId("<|0.00|>");
    const TokenId laterTime = *tokenizer->tokenToId("<|1.50|>");
    const Ids hello = body(tokenizer->encode("Hello"));
    // The trailing < is plain text: in " world<<|0.00|>" the token starts only at the second <.
    const Ids world = body(tokenizer->encode(" world<"));
    // Each stretch between added tokens is encoded as if it stood alone, so the expected ids are
    // those of the separate encodings with the token ids placed between them.
    Ids expected = hello;
    expected.push_back(english);
    expected.insert(expected.end(), world.begin(), world.end());
    expected.push_back(firstTime);
    expected.push_back(laterTime);
    EXPECT_EQ(body(tokenizer->encode("Hello<|en|> world<<|0.00|><|1.50|>")), expected);
    // A token text that is not a whole added token stays plain text.
    const Ids partial = body(tokenizer->encode("<|en|"));
    EXPECT_EQ(std::find(partial.begin(), partial.end(), english), partial.end());
}

TEST_P(WhisperFileTest, DecodesIllFormedBytesUnknownIdsAndAddedTokens) {
    const auto& file = GetParam();
    // "狗" is three bytes that every one of these vocabularies splits over two tokens.
    const Ids dog = body(tokenizer->encode("狗"));
    // The cases below index both halves, so any other split has to stop the test.
    ASSERT_EQ(dog.size(), 2u);
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const TokenId unknown = static_cast<TokenId>(file.vocabularySize) + 7;
    const TokenId firstTime = file.noTimestamps + 1;
    struct Case {
        const char* name;
        Ids ids;
        std::string expected;
    };
    // Bytes of neighbouring ordinary tokens are joined before ill-formed ones are replaced, so the
    // two halves give the whole character, even with unknown ids skipped between them. An added
    // token ends the run: each half is then replaced on its own and gives one U+FFFD.
    const Case cases[] = {
        {"empty", {}, ""},
        {"whole character", dog, "狗"},
        {"first part alone", {dog[0]}, r},
        {"second part alone", {dog[1]}, r},
        {"parts swapped", {dog[1], dog[0]}, r + r},
        {"unknown ids skipped", {unknown, dog[0], -5, dog[1], unknown}, "狗"},
        {"added token between the parts", {dog[0], file.endOfText, dog[1]}, r + "<|endoftext|>" + r},
        {"timestamps verbatim, no space clean-up", {firstTime, 220, firstTime + 1, 220}, "<|0.00|> <|0.02|> "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->decode(c.ids), c.expected) << c.name;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "whisper-tiny.en"
// becomes "whisper_tiny_en".
INSTANTIATE_TEST_SUITE_P(RealFiles, WhisperFileTest, testing::ValuesIn(whisperFiles), [](const auto& info) {
    std::string name = info.param.folder;
    for (char& c : name)
        if (c == '-' || c == '.') c = '_';
    return name;
});

// Tests that change a rule pass an edited copy of the fixture's JSON.
std::unique_ptr<BpeTokenizer> smallTokenizer(const nlohmann::json& file = fixtures::smallTokenizer()) {
    return BpeTokenizer::fromJson(file.dump(), std::nullopt);
}

TEST(BpeTokenizerTest, MergesByRankWithBothMergeForms) {
    const auto tokenizer = smallTokenizer();
    struct Case {
        const char* text;
        Ids expected;
    };
    // Single characters have their character code as id. Of the others, 256 is "ab", 257 "abc",
    // 300 and 301 are "<s>" and "</s>", which the template also puts around every text, and 302 is
    // "<mark>". "abab" stays two tokens because no rule joins them, and "acb" has no pair that
    // merges.
    const Case cases[] = {
        {"abc", {300, 257, 301}},
        {"ab", {300, 256, 301}},
        {"abab", {300, 256, 256, 301}},
        {"acb", {300, 'a', 'c', 'b', 301}},
        {"x abc", {300, 'x', ' ', 257, 301}},  // "a b" outranks " a", so the space stays alone
        {"<s>ab</s>", {300, 300, 256, 301, 301}},
        {"a<mark>b", {300, 'a', 302, 'b', 301}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->encode(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(tokenizer->vocabularySize(), 303u);
}

TEST(BpeTokenizerTest, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
    auto file = fixtures::smallTokenizer();
    // Without the "ab c" rule, "abc" is reachable only as a whole-word lookup.
    file["model"]["merges"] = nlohmann::json::array({"a b"});
    EXPECT_EQ(smallTokenizer(file)->encode("abc"), (Ids{300, 256, 'c', 301}));
    // The whole word is now looked up before any merging, so "abc" gives 257 although the rules
    // still stop at "ab" and "c".
    file["model"]["ignore_merges"] = true;
    EXPECT_EQ(smallTokenizer(file)->encode("abc"), (Ids{300, 257, 301}));
}

TEST(BpeTokenizerTest, WithoutTheWordPatternTheWholeTextIsOneWord) {
    auto file = fixtures::smallTokenizer();
    // This merge joins "x" with " a" across a word boundary, so it applies only when both are in
    // one word. With the pattern, "x a" is split first and gives 'x' and 258; without it the same
    // text gives 259. The space goes through toChars() because merges and vocabulary are spelt
    // byte-level.
    file["model"]["merges"].push_back("x " + ByteLevel::toChars(" a"));
    file["model"]["vocab"]["x" + ByteLevel::toChars(" a")] = 259;
    EXPECT_EQ(smallTokenizer(file)->encode("x a"), (Ids{300, 'x', 258, 301}));
    file["pre_tokenizer"]["use_regex"] = false;
    EXPECT_EQ(smallTokenizer(file)->encode("x a"), (Ids{300, 259, 301}));
}

TEST(BpeTokenizerTest, PostProcessorsAddTheirTemplateOrNothing) {
    auto file = fixtures::smallTokenizer();
    // Neither a null post-processor nor a ByteLevel one adds tokens: the 300 and 301 seen
    // elsewhere come from the fixture's template.
    file["post_processor"] = nullptr;
    EXPECT_EQ(smallTokenizer(file)->encode("ab"), (Ids{256}));
    file["post_processor"] = {{"type", "ByteLevel"}, {"trim_offsets", true}};
    EXPECT_EQ(smallTokenizer(file)->encode("ab"), (Ids{256}));
}

TEST(BpeTokenizerTest, LoadsFromAFolderWithOrWithoutConfiguration) {
    const auto folder = std::filesystem::temp_directory_path() / ("parlo-tokenizer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << fixtures::smallTokenizer().dump();
    // No tokenizer_config.json exists yet, so this load shows that the file is optional.
    EXPECT_EQ(BpeTokenizer::fromFolder(folder)->encode("ab"), (Ids{300, 256, 301}));
    std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
    EXPECT_EQ(BpeTokenizer::fromFolder(folder)->encode("abc"), (Ids{300, 257, 301}));
    // Missing, or something else in a file's place: a FIFO would block a plain open forever.
    struct Case {
        const char* file;
        // Gets a path where nothing exists and puts the obstacle there; the first case leaves it
        // missing.
        std::function<void(const std::filesystem::path&)> place;
        const char* why;
    };
    const auto writeValid = [](const std::filesystem::path& path) {
        std::ofstream(path) << fixtures::smallTokenizer().dump();
    };
    // A missing tokenizer_config.json is not among the cases, since loading works without it.
    const Case cases[] = {
        {"tokenizer.json", [](const auto&) {}, "no such file"},
        {"tokenizer.json", [](const auto& path) { std::filesystem::create_directory(path); }, "a folder, not a file"},
        {"tokenizer.json", [](const auto& path) { ::mkfifo(path.c_str(), 0600); }, "a pipe, not a regular file"},
        {"tokenizer_config.json", [](const auto& path) { ::mkfifo(path.c_str(), 0600); }, "a pipe, not a regular file"},
    };
    for (const auto& c : cases) {
        // Every round starts from a valid tokenizer.json and no configuration, so the one thing
        // placed is the only reason to fail. remove_all() clears whatever the last round left, be
        // it a file, a folder, a pipe or nothing.
        std::filesystem::remove_all(folder / "tokenizer.json");
        std::filesystem::remove_all(folder / "tokenizer_config.json");
        writeValid(folder / "tokenizer.json");
        // create_directory() and mkfifo() do not replace an existing file, so the valid
        // tokenizer.json has to go first. For the configuration there is nothing to remove, which
        // is no error.
        std::filesystem::remove(folder / c.file);
        c.place(folder / c.file);
        try {
            BpeTokenizer::fromFolder(folder);
            // Reached only when loading did not throw; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << c.file << " " << c.why << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(std::string(e.what()), (folder / c.file).string() + ": cannot be read: " + c.why);
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::tokenizer
