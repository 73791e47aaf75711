/*
 * Feeds tokenizer files to the BPE loader as JSON text and checks which are refused, with what
 * exact message, and which load. Most tests take the small valid file from the fixtures, change it
 * through a callback on its JSON tree, dump it back to text and load that, so a refusal can be
 * traced to the one change made. Other tests pass broken text directly, or splice a huge token
 * list into the dump to time the load. No file is read from disk: the paths passed in serve only
 * to name the source in messages.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "platform/tokenizer/BpeTokenizer.h"
#include "platform/tokenizer/TokenizerError.h"
#include "tests/platform/tokenizer/TokenizerFixtures.h"

namespace platform::tokenizer {
namespace {

using nlohmann::json;

// Turns a load into a string to compare: the error's text on refusal, "(loaded)" on success. Only
// TokenizerError is caught, so an exception of any other type leaves the helper and fails the
// test. Without a config argument the loader gets nullopt, which differs from an empty text.
std::string errorOf(const std::string& tokenizerJson, std::optional<std::string> configJson = std::nullopt) {
    try {
        // A view into configJson, not a copy; the parameter lives until this function returns, so
        // the view stays valid throughout the load.
        std::optional<std::string_view> config;
        if (configJson) config = *configJson;
        BpeTokenizer::fromJson(tokenizerJson, config, "dir/tokenizer.json", "dir/tokenizer_config.json");
    } catch (const TokenizerError& e) {
        return e.what();
    }
    // Refusal messages here begin with a file path, so this text cannot be mistaken for one of
    // them, and a file that loads against expectation shows up as a plain mismatch.
    return "(loaded)";
}

// Messages are compared whole, so rewording one in the loader, or changing which check runs first,
// means changing the table too.
TEST(TokenizerFileTest, RefusesUnsupportedAndDamagedFilesNamingFileAndField) {
    struct Case {
        const char* name;
        // Edits a fresh copy of the valid small file in place; captureless lambdas are enough,
        // since all they need is the tree passed in.
        std::function<void(json&)> change;
        const char* message;
    };
    const std::string space = ByteLevel::toChars(" ");
    // Indexes in the messages count from zero and depend on the fixture. It has three merges, 0 to
    // 2, so one pushed at the end is reported as model.merges[3]; its added tokens 0, 1 and 2 are
    // <s>, </s> and <mark>. For the id used twice, the dump writes object keys in sorted order, so
    // "ab" comes first with 257 and the clash is reported at "abc", which owns that id in the
    // fixture. The id 1LL << 40 is 1099511627776, above the limit of 16777215.
    const Case cases[] = {
        {"another model", [](json& f) { f["model"]["type"] = "WordPiece"; },
         "dir/tokenizer.json: model.type: \"WordPiece\" is not supported"},
        {"model without type", [](json& f) { f["model"].erase("type"); }, "dir/tokenizer.json: model.type: is missing"},
        {"no model", [](json& f) { f.erase("model"); }, "dir/tokenizer.json: model: is missing"},
        {"dropout", [](json& f) { f["model"]["dropout"] = 0.1; },
         "dir/tokenizer.json: model.dropout: dropout is not supported"},
        {"byte fallback", [](json& f) { f["model"]["byte_fallback"] = true; },
         "dir/tokenizer.json: model.byte_fallback: byte fallback is not supported"},
        {"subword prefix", [](json& f) { f["model"]["continuing_subword_prefix"] = "##"; },
         "dir/tokenizer.json: model.continuing_subword_prefix: a subword prefix is not supported"},
        {"word suffix", [](json& f) { f["model"]["end_of_word_suffix"] = "</w>"; },
         "dir/tokenizer.json: model.end_of_word_suffix: a word suffix is not supported"},
        {"normalizer",
         [](json& f) {
             // In nlohmann's brace syntax, a list made up solely of pairs that start with a string
             // becomes an object, so this assigns {"type": "NFC"} and not a nested array.
             f["normalizer"] = {{"type", "NFC"}};
         },
         "dir/tokenizer.json: normalizer: a normalizer is not supported"},
        {"another pre-tokenizer",
         [](json& f) {
             f["pre_tokenizer"] = {{"type", "Whitespace"}};
         },
         "dir/tokenizer.json: pre_tokenizer.type: \"Whitespace\" is not supported"},
        {"prefix space", [](json& f) { f["pre_tokenizer"]["add_prefix_space"] = true; },
         "dir/tokenizer.json: pre_tokenizer.add_prefix_space: a prefix space is not supported"},
        {"another decoder",
         [](json& f) {
             f["decoder"] = {{"type", "WordPiece"}};
         },
         "dir/tokenizer.json: decoder.type: \"WordPiece\" is not supported"},
        {"decoder not an object", [](json& f) { f["decoder"] = "ByteLevel"; },
         "dir/tokenizer.json: decoder: is not an object"},
        {"another post-processor",
         [](json& f) {
             f["post_processor"] = {{"type", "BertProcessing"}};
         },
         "dir/tokenizer.json: post_processor.type: \"BertProcessing\" is not supported"},
        {"template without sequence", [](json& f) { f["post_processor"]["single"].erase(1); },
         "dir/tokenizer.json: post_processor.single: has no sequence A"},
        {"template with sequence B", [](json& f) { f["post_processor"]["single"][1]["Sequence"]["id"] = "B"; },
         "dir/tokenizer.json: post_processor.single[1]: the template of one text takes sequence A once"},
        {"template token without ids", [](json& f) { f["post_processor"]["special_tokens"].erase("</s>"); },
         "dir/tokenizer.json: post_processor.special_tokens[\"</s>\"]: is missing"},
        {"truncation",
         [](json& f) {
             f["truncation"] = {{"max_length", 10}};
         },
         "dir/tokenizer.json: truncation: truncation is not supported"},
        {"padding",
         [](json& f) {
             f["padding"] = {{"length", 10}};
         },
         "dir/tokenizer.json: padding: padding is not supported"},
        {"merge of an unknown token", [](json& f) { f["model"]["merges"].push_back("a zz"); },
         "dir/tokenizer.json: model.merges[3]: \"zz\" is not in the vocabulary"},
        {"merge into an unknown token", [](json& f) { f["model"]["merges"].push_back("b a"); },
         "dir/tokenizer.json: model.merges[3]: \"ba\" is not in the vocabulary"},
        {"merge with two spaces", [](json& f) { f["model"]["merges"].push_back("a b c"); },
         "dir/tokenizer.json: model.merges[3]: \"a b c\" is not two tokens separated by one space"},
        {"merge of three",
         [](json& f) {
             // Three strings in single braces become a JSON array of three, one more than the pair
             // form of a merge allows.
             f["model"]["merges"].push_back({"a", "b", "c"});
         },
         "dir/tokenizer.json: model.merges[3]: is neither \"a b\" nor [a, b]"},
        {"vocabulary text not byte-level", [](json& f) { f["model"]["vocab"]["a b"] = 400; },
         "dir/tokenizer.json: model.vocab[\"a b\"]: is not byte-level text"},
        {"vocabulary id used twice", [](json& f) { f["model"]["vocab"]["ab"] = 257; },
         "dir/tokenizer.json: model.vocab[\"abc\"]: id 257 is used twice"},
        {"vocabulary id not a number", [](json& f) { f["model"]["vocab"]["ab"] = "256"; },
         "dir/tokenizer.json: model.vocab[\"ab\"]: is not an integer id"},
        {"vocabulary id beyond 64 bits", [](json& f) { f["model"]["vocab"]["ab"] = 18446744073709551615ULL; },
         "dir/tokenizer.json: model.vocab[\"ab\"]: is not an integer id"},
        {"vocabulary id an object",
         [](json& f) {
             // The number inside is the id the fixture gives "ab", so only the object around it
             // can cause the refusal.
             f["model"]["vocab"]["ab"] = {{"id", 256}};
         },
         "dir/tokenizer.json: model.vocab[\"ab\"]: is not an integer id"},
        {"vocabulary not an object", [](json& f) { f["model"]["vocab"] = json::array({"a"}); },
         "dir/tokenizer.json: model.vocab: is not an object"},
        {"merges not an array", [](json& f) { f["model"]["merges"] = "a b"; },
         "dir/tokenizer.json: model.merges: is not an array"},
        {"merge an object",
         [](json& f) {
             // The doubled braces make an object with the key "a", not the two-element array that
             // the loader accepts as a pair.
             f["model"]["merges"].push_back({{"a", "b"}});
         },
         "dir/tokenizer.json: model.merges[3]: is neither \"a b\" nor [a, b]"},
        {"merge pair of numbers",
         [](json& f) {
             // The length is that of a valid pair, so this case reaches the check on the type of
             // the two elements.
             f["model"]["merges"].push_back({1, 2});
         },
         "dir/tokenizer.json: model.merges[3]: is neither \"a b\" nor [a, b]"},
        {"vocabulary id too large", [](json& f) { f["model"]["vocab"]["ab"] = 1LL << 40; },
         "dir/tokenizer.json: model.vocab[\"ab\"]: id 1099511627776 is outside 0..16777215"},
        {"byte without a token", [](json& f) { f["model"]["vocab"].erase(ByteLevel::toChars("\n")); },
         "dir/tokenizer.json: model.vocab: has no token for the byte 0x0A"},
        {"added token without content", [](json& f) { f["added_tokens"][1].erase("content"); },
         "dir/tokenizer.json: added_tokens[1].content: is missing"},
        {"added token with empty content", [](json& f) { f["added_tokens"][1]["content"] = ""; },
         "dir/tokenizer.json: added_tokens[1].content: is empty"},
        {"added token flag not a bool", [](json& f) { f["added_tokens"][0]["lstrip"] = 1; },
         "dir/tokenizer.json: added_tokens[0].lstrip: is not true or false"},
        {"added token negative id", [](json& f) { f["added_tokens"][2]["id"] = -1; },
         "dir/tokenizer.json: added_tokens[2].id: id -1 is outside 0..16777215"},
        // Two texts under one id decode into each other: the id a model predicts would read as something else.
        {"added token on a vocabulary id", [](json& f) { f["added_tokens"][2]["id"] = 256; },
         "dir/tokenizer.json: added_tokens[2].id: id 256 is also the vocabulary's \"ab\""},
        {"added tokens sharing an id", [](json& f) { f["added_tokens"][2]["id"] = 300; },
         "dir/tokenizer.json: added_tokens[2].id: id 300 is also the added token \"<s>\""},
    };
    for (const auto& c : cases) {
        // Built anew for each case: a change left over from an earlier one could trigger its error
        // first and hide the one expected here.
        json file = fixtures::smallTokenizer();
        c.change(file);
        // Going through dump() makes the loader parse text as it would from a file; the case name
        // tells which row failed.
        EXPECT_EQ(errorOf(file.dump()), c.message) << c.name;
    }
}

// Texts of the file in a message reach a terminal: their control characters would act there, and a NUL would cut
// the message where it is passed on as a C string.
TEST(TokenizerFileTest, MessagesEscapeTheControlCharactersOfTheFilesTextsAndName) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        // Differs per case because the name of the file is itself one of the texts that must be
        // escaped.
        std::string fileName;
        std::string message;
    };
    // The s suffix on the vocabulary key matters: it makes a std::string that keeps the NUL in the
    // middle, where a plain literal would end at it and lose the rest. In the expected texts the
    // doubled backslashes stand for one printed backslash, so the escape byte appears as the four
    // characters \x1B. The quotation mark inside the key is escaped as well, as \x22, and so
    // differs from the quotes that enclose the key.
    const Case cases[] = {
        {"vocabulary text", [](json& f) { f["model"]["vocab"]["\x1b]0;title\a\x1b[2J\0\"end"s] = 400; },
         "dir/tokenizer.json",
         "dir/tokenizer.json: model.vocab[\"\\x1B]0;title\\x07\\x1B[2J\\x00\\x22end\"]: is not byte-level text"},
        {"merge", [](json& f) { f["model"]["merges"].push_back("a\x1b[2J b"); }, "dir/tokenizer.json",
         "dir/tokenizer.json: model.merges[3]: \"a\\x1B[2J\" is not in the vocabulary"},
        {"file name",
         [](json& f) {
             f["truncation"] = {{"max_length", 10}};
         },
         "dir\x1b[2J\a/tokenizer.json", "dir\\x1B[2J\\x07/tokenizer.json: truncation: truncation is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json file = fixtures::smallTokenizer();
        c.change(file);
        try {
            // Called directly because errorOf always passes the same file name.
            BpeTokenizer::fromJson(file.dump(), std::nullopt, c.fileName, "dir/tokenizer_config.json");
            // Without this, a file that loads would leave the loop body without any check having
            // run.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& e) {
            // what() is a C string, so a raw NUL in the message would end the copy early and the
            // comparison would fail.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Covers text that fails before any field is looked at, in the tokenizer file and in the optional
// config file. The offsets in the messages are byte positions counted from zero.
TEST(TokenizerFileTest, RefusesFilesThatAreNotJsonObjects) {
    // The config cases pair a bad config with this valid file, so the error can only concern the
    // config. Cutting its last byte, the closing brace, moves the error to the end of the text, at
    // size() - 1.
    const std::string valid = fixtures::smallTokenizer().dump();
    struct Case {
        std::string tokenizer;
        std::optional<std::string> config;
        std::string message;
    };
    // How the offsets arise: "{"model": " is 10 bytes, so the missing value is noticed at 10. In
    // the config, "fals" starts at 18 and the brace at 22 stands where the "e" should be. For the
    // nesting limit, the outer object is level 1 and the first bracket, at offset 6, is level 2,
    // so level 257 opens at 6 + 255 = 261. With braces alone, level 257 opens at offset 256.
    const Case cases[] = {
        {"", std::nullopt, "dir/tokenizer.json: not valid JSON at offset 0: The document is empty."},
        {"{\"model\": ", std::nullopt, "dir/tokenizer.json: not valid JSON at offset 10: Invalid value."},
        {valid.substr(0, valid.size() - 1), std::nullopt,
         "dir/tokenizer.json: not valid JSON at offset " + std::to_string(valid.size() - 1) +
             ": Missing a comma or '}' after an object member."},
        {"[1, 2]", std::nullopt, "dir/tokenizer.json: the top level is not a JSON object"},
        {valid, "{\"add_bos_token\": fals}", "dir/tokenizer_config.json: not valid JSON at offset 22: Invalid value."},
        {valid, "\"WhisperTokenizer\"", "dir/tokenizer_config.json: the top level is not a JSON object"},
        // Nested 100,000 deep, valid or not: refused before any parser or walk recurses into it.
        {"{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}", std::nullopt,
         "dir/tokenizer.json: not valid JSON at offset 261: nested more than 256 levels deep"},
        {valid, std::string(100'000, '{'),
         "dir/tokenizer_config.json: not valid JSON at offset 256: nested more than 256 levels deep"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.tokenizer, c.config), c.message);
    }
}

// The counterpart of the refusals: options that are absent, null or empty ask for nothing
// unsupported, so the file must load.
TEST(TokenizerFileTest, AcceptsTheNeutralFormsOfOptionalFields) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    // The first case changes nothing and proves that the fixture itself loads; if it fails, the
    // refusal tests say little.
    const Case cases[] = {
        {"as written", [](json&) {}},
        {"absent options",
         [](json& f) {
             // These keys are dropped from the model only; type, vocab and merges stay, and the
             // refusal test shows that a missing type is an error.
             for (const char* key : {"dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix",
                                     "fuse_unk", "byte_fallback"}) {
                 f["model"].erase(key);
             }
             f.erase("normalizer");
             f.erase("truncation");
             f.erase("padding");
             f.erase("added_tokens");
             f.erase("post_processor");
         }},
        {"null subword affixes",
         [](json& f) {
             // The fixture writes both affixes as empty strings, so this covers null as the other
             // way to say there is none.
             f["model"]["continuing_subword_prefix"] = nullptr;
             f["model"]["end_of_word_suffix"] = nullptr;
         }},
        {"added tokens without flags",
         [](json& f) {
             // The new object is built completely, with copies of the id and the content, before
             // it replaces the token, so reading from the token being overwritten is fine. The
             // flags, such as lstrip and special, are gone afterwards.
             for (auto& token : f["added_tokens"]) token = {{"id", token["id"]}, {"content", token["content"]}};
         }},
    };
    for (const auto& c : cases) {
        json file = fixtures::smallTokenizer();
        c.change(file);
        // An empty config object is passed as well, so a config that sets no field has to be
        // accepted too.
        EXPECT_EQ(errorOf(file.dump(), std::string("{}")), "(loaded)") << c.name;
    }
}

// Loading grows with the added tokens, not with their square: forty times the tokens take at most forty
// times as long, and the bound leaves a busy machine twice that; a pairwise check takes hundreds of times.
TEST(TokenizerFileTest, LoadTimeGrowsLinearlyWithTheAddedTokens) {
    // The thread's CPU time: what the load costs, whatever else the machine is doing.
    struct Clock {
        using duration = std::chrono::nanoseconds;
        // Counts the calling thread only: work that a load handed to other threads would not show
        // up in the measurement.
        static duration now() {
            timespec time{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
            // Joins both parts into one count: 1 s and 500 ns give 1,000,000,500 ns.
            return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
        }
    };
    // Returns the small file with its added tokens replaced by count new ones. Ids start at 1000,
    // clear of the vocabulary's 0 to 258, and the largest used here, 200,999, is far below the
    // limit of 16777215.
    auto fileWith = [](int count) {
        json file = fixtures::smallTokenizer();
        // An empty array leaves "[]" in the dump, which gives the splice below a fixed place to
        // insert at.
        file["added_tokens"] = json::array();
        std::string tokens;
        for (int i = 0; i < count; ++i) {
            // The comma goes before each object except the first, so the list needs no trimming at
            // its end.
            tokens.append(i ? "," : "").append("{\"id\":").append(std::to_string(1000 + i));
            tokens.append(",\"content\":\"<|added").append(std::to_string(i)).append("|>\"}");
        }
        auto text = file.dump();
        // dump() without an indent writes no blanks, so the searched text occurs exactly like
        // this. It is 16 characters long, and adding 16 to its position lands just behind the
        // opening bracket.
        return text.insert(text.find("\"added_tokens\":[") + 16, tokens);
    };
    auto load = [](const std::string& text) {
        const auto start = Clock::now();
        const auto tokenizer = BpeTokenizer::fromJson(text, std::nullopt, "tokenizer.json", "tokenizer_config.json");
        // Taken before the check below, so neither the lookup nor the destruction of the tokenizer
        // is part of the time.
        const auto took = Clock::now() - start;
        // Confirms that the spliced tokens were really loaded; a load that skipped them would look
        // fast.
        EXPECT_EQ(tokenizer->idToToken(1000), "<|added0|>");
        return took;
    };
    const auto smallFile = fileWith(5'000);
    // Starts at the largest duration so that the first run always replaces it. The fastest of
    // three is the least disturbed one and gives the strictest bound.
    auto small = Clock::duration::max();
    for (int run = 0; run < 3; ++run) small = std::min(small, load(smallFile));
    // A load slowed by cache misses from other work is taken again; only three slow ones in a row fail.
    const auto largeFile = fileWith(200'000);
    auto large = load(largeFile);
    // Stops at the first load under the bound. With a small load of 10 ms the bound is 800 ms,
    // while growth in line with the tokens, 200,000 / 5,000 = 40 times, would give 400 ms.
    for (int retry = 0; retry < 2 && large >= small * 80; ++retry) large = load(largeFile);
    EXPECT_LT(large, small * 80) << "5000 added tokens load in " << std::chrono::duration<double>(small).count()
                                 << " s, 200000 in " << std::chrono::duration<double>(large).count() << " s";
}

}  // namespace
}  // namespace platform::tokenizer
