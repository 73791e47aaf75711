#include "platform/tokenizer/TokenizerFile.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/tokenizer/ByteLevel.h"
#include "platform/tokenizer/TokenizerError.h"

namespace platform::tokenizer {
namespace {

using rapidjson::Value;

// Lets maps keyed by std::string be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string indexed(std::string_view field, std::size_t index) {
    return std::string(field) + "[" + std::to_string(index) + "]";
}

// Typed access to one JSON file; every failure names the file and the field.
class Reader {
public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(std::string_view field, std::string_view message) const {
        throw TokenizerError(name_ + ": " + std::string(field) + ": " + std::string(message));
    }

    rapidjson::Document parse(std::string_view json) const {
        rapidjson::Document document;
        document.Parse(json.data(), json.size());
        if (document.HasParseError()) {
            throw TokenizerError(name_ + ": not valid JSON at offset " + std::to_string(document.GetErrorOffset()) +
                                 ": " + rapidjson::GetParseError_En(document.GetParseError()));
        }
        if (!document.IsObject()) throw TokenizerError(name_ + ": the top level is not a JSON object");
        return document;
    }

    // The member, or nothing when it is absent or null.
    static const Value* optional(const Value& object, const char* key) {
        const auto it = object.FindMember(key);
        return it == object.MemberEnd() || it->value.IsNull() ? nullptr : &it->value;
    }

    const Value& required(const Value& object, const char* key, std::string_view field) const {
        const Value* value = optional(object, key);
        if (!value) fail(field, "is missing");
        return *value;
    }

    const Value& object(const Value& value, std::string_view field) const {
        if (!value.IsObject()) fail(field, "is not an object");
        return value;
    }

    const Value& array(const Value& value, std::string_view field) const {
        if (!value.IsArray()) fail(field, "is not an array");
        return value;
    }

    std::string_view string(const Value& value, std::string_view field) const {
        if (!value.IsString()) fail(field, "is not a string");
        return {value.GetString(), value.GetStringLength()};
    }

    bool flag(const Value& object, const char* key, std::string_view field, bool fallback = false) const {
        const Value* value = optional(object, key);
        if (!value) return fallback;
        if (!value->IsBool()) fail(field, "is not true or false");
        return value->GetBool();
    }

    TokenId id(const Value& value, std::string_view field) const {
        if (!value.IsInt64()) fail(field, "is not an integer id");
        const TokenId id = value.GetInt64();
        if (id < 0 || id > TokenizerFile::maxTokenId) {
            fail(field, "id " + std::to_string(id) + " is outside 0.." + std::to_string(TokenizerFile::maxTokenId));
        }
        return id;
    }

    // The "type" of a component object.
    std::string_view type(const Value& component, std::string_view field) const {
        return string(required(object(component, field), "type", std::string(field) + ".type"),
                      std::string(field) + ".type");
    }

    // A member that must be absent, null or one of the given neutral values.
    void refuseUnless(const Value& object, const char* key, std::string_view field, std::string_view what,
                      bool allowEmptyString = false, bool allowFalse = false) const {
        const Value* value = optional(object, key);
        if (!value) return;
        if (allowEmptyString && value->IsString() && value->GetStringLength() == 0) return;
        if (allowFalse && value->IsFalse()) return;
        fail(field, std::string(what) + " is not supported");
    }

private:
    std::string name_;
};

class FileReader {
public:
    FileReader(const Reader& reader, TokenizerFile& file) : r_(reader), file_(file) {}

    void read(const Value& root) {
        r_.refuseUnless(root, "normalizer", "normalizer", "a normalizer");
        r_.refuseUnless(root, "truncation", "truncation", "truncation");
        r_.refuseUnless(root, "padding", "padding", "padding");
        readModel(r_.object(r_.required(root, "model", "model"), "model"));
        if (const Value* added = Reader::optional(root, "added_tokens")) readAddedTokens(*added);
        readPreTokenizer(r_.required(root, "pre_tokenizer", "pre_tokenizer"));
        if (const auto type = r_.type(r_.required(root, "decoder", "decoder"), "decoder"); type != "ByteLevel") {
            r_.fail("decoder.type", quoted(type) + " is not supported");
        }
        if (const Value* post = Reader::optional(root, "post_processor")) readPostProcessor(*post);
    }

private:
    void readModel(const Value& model) {
        if (const auto type = r_.type(model, "model"); type != "BPE") {
            r_.fail("model.type", quoted(type) + " is not supported");
        }
        r_.refuseUnless(model, "dropout", "model.dropout", "dropout");
        r_.refuseUnless(model, "byte_fallback", "model.byte_fallback", "byte fallback", false, true);
        r_.refuseUnless(model, "continuing_subword_prefix", "model.continuing_subword_prefix", "a subword prefix", true);
        r_.refuseUnless(model, "end_of_word_suffix", "model.end_of_word_suffix", "a word suffix", true);
        file_.ignoreMerges = r_.flag(model, "ignore_merges", "model.ignore_merges");
        readVocab(r_.object(r_.required(model, "vocab", "model.vocab"), "model.vocab"));
        readMerges(r_.array(r_.required(model, "merges", "model.merges"), "model.merges"));
    }

    void readVocab(const Value& vocab) {
        std::unordered_set<TokenId> ids;
        file_.vocab.reserve(vocab.MemberCount());
        file_.spellings.reserve(vocab.MemberCount());
        bySpelling_.reserve(vocab.MemberCount());
        for (const auto& member : vocab.GetObject()) {
            const std::string_view spelling(member.name.GetString(), member.name.GetStringLength());
            // Field names are built only on failure: this loop runs for every token of the file.
            const auto field = [&] { return "model.vocab[" + quoted(spelling) + "]"; };
            const bool validId = member.value.IsInt64() && member.value.GetInt64() >= 0 &&
                                 member.value.GetInt64() <= TokenizerFile::maxTokenId;
            const TokenId id = validId ? member.value.GetInt64() : r_.id(member.value, field());
            auto bytes = ByteLevel::toBytes(spelling);
            if (!bytes) r_.fail(field(), "is not byte-level text");
            if (!ids.insert(id).second) r_.fail(field(), "id " + std::to_string(id) + " is used twice");
            if (!bySpelling_.try_emplace(std::string(spelling), file_.vocab.size()).second) {
                r_.fail(field(), "is listed twice");
            }
            file_.vocab.push_back({std::move(*bytes), id});
            file_.spellings.emplace_back(spelling);
        }
        std::unordered_set<std::string_view> singles;
        for (const auto& entry : file_.vocab) {
            if (entry.bytes.size() == 1) singles.insert(entry.bytes);
        }
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            if (!singles.contains(std::string_view(&byte, 1))) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", b);
                r_.fail("model.vocab", std::string("has no token for the byte ") + hex);
            }
        }
    }

    std::optional<std::uint32_t> entryOf(std::string_view spelling) const {
        const auto it = bySpelling_.find(spelling);
        if (it == bySpelling_.end()) return std::nullopt;
        return static_cast<std::uint32_t>(it->second);
    }

    void readMerges(const Value& merges) {
        file_.merges.reserve(merges.Size());
        std::string joined;
        for (rapidjson::SizeType i = 0; i < merges.Size(); ++i) {
            const auto field = [&] { return indexed("model.merges", i); };
            const Value& merge = merges[i];
            std::string_view left, right;
            if (merge.IsString()) {
                const std::string_view text(merge.GetString(), merge.GetStringLength());
                const auto space = text.find(' ');
                if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) {
                    r_.fail(field(), quoted(text) + " is not two tokens separated by one space");
                }
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else if (merge.IsArray() && merge.Size() == 2) {
                left = r_.string(merge[0], field() + "[0]");
                right = r_.string(merge[1], field() + "[1]");
            } else {
                r_.fail(field(), "is neither \"a b\" nor [a, b]");
            }
            joined.assign(left).append(right);
            const auto leftEntry = entryOf(left);
            const auto rightEntry = entryOf(right);
            const auto mergedEntry = entryOf(joined);
            if (!leftEntry || !rightEntry || !mergedEntry) {
                const std::string_view missing = !leftEntry ? left : !rightEntry ? right : std::string_view(joined);
                r_.fail(field(), quoted(missing) + " is not in the vocabulary");
            }
            file_.merges.push_back({*leftEntry, *rightEntry, *mergedEntry});
        }
    }

    void readAddedTokens(const Value& tokens) {
        r_.array(tokens, "added_tokens");
        for (rapidjson::SizeType i = 0; i < tokens.Size(); ++i) {
            const std::string field = indexed("added_tokens", i);
            const Value& token = r_.object(tokens[i], field);
            AddedToken added;
            added.id = r_.id(r_.required(token, "id", field + ".id"), field + ".id");
            added.content = r_.string(r_.required(token, "content", field + ".content"), field + ".content");
            if (added.content.empty()) r_.fail(field + ".content", "is empty");
            added.special = r_.flag(token, "special", field + ".special");
            added.lstrip = r_.flag(token, "lstrip", field + ".lstrip");
            added.rstrip = r_.flag(token, "rstrip", field + ".rstrip");
            added.singleWord = r_.flag(token, "single_word", field + ".single_word");
            added.normalized = r_.flag(token, "normalized", field + ".normalized");
            file_.addedTokens.push_back(std::move(added));
        }
    }

    void readPreTokenizer(const Value& pre) {
        if (const auto type = r_.type(pre, "pre_tokenizer"); type != "ByteLevel") {
            r_.fail("pre_tokenizer.type", quoted(type) + " is not supported");
        }
        if (r_.flag(pre, "add_prefix_space", "pre_tokenizer.add_prefix_space")) {
            r_.fail("pre_tokenizer.add_prefix_space", "a prefix space is not supported");
        }
        file_.splitWords = r_.flag(pre, "use_regex", "pre_tokenizer.use_regex", true);
    }

    void readPostProcessor(const Value& post) {
        const auto type = r_.type(post, "post_processor");
        if (type == "ByteLevel") return;  // it changes offsets only
        if (type != "TemplateProcessing") r_.fail("post_processor.type", quoted(type) + " is not supported");
        const Value& single = r_.array(r_.required(post, "single", "post_processor.single"), "post_processor.single");
        const Value* specials = Reader::optional(post, "special_tokens");
        bool sawSequence = false;
        for (rapidjson::SizeType i = 0; i < single.Size(); ++i) {
            const std::string field = indexed("post_processor.single", i);
            const Value& item = r_.object(single[i], field);
            if (const Value* sequence = Reader::optional(item, "Sequence")) {
                const auto id = r_.string(r_.required(r_.object(*sequence, field), "id", field + ".Sequence.id"),
                                          field + ".Sequence.id");
                if (id != "A" || sawSequence) r_.fail(field, "the template of one text takes sequence A once");
                sawSequence = true;
            } else if (const Value* special = Reader::optional(item, "SpecialToken")) {
                const auto name = r_.string(r_.required(r_.object(*special, field), "id", field + ".SpecialToken.id"),
                                            field + ".SpecialToken.id");
                appendSpecialIds(specials, name, sawSequence ? file_.suffix : file_.prefix);
            } else {
                r_.fail(field, "is neither a Sequence nor a SpecialToken");
            }
        }
        if (!sawSequence) r_.fail("post_processor.single", "has no sequence A");
    }

    void appendSpecialIds(const Value* specials, std::string_view name, std::vector<TokenId>& out) const {
        const std::string field = "post_processor.special_tokens[" + quoted(name) + "]";
        const Value* entry = specials ? Reader::optional(r_.object(*specials, "post_processor.special_tokens"),
                                                         std::string(name).c_str())
                                      : nullptr;
        if (!entry) r_.fail(field, "is missing");
        const Value& ids = r_.array(r_.required(r_.object(*entry, field), "ids", field + ".ids"), field + ".ids");
        for (rapidjson::SizeType i = 0; i < ids.Size(); ++i) out.push_back(r_.id(ids[i], indexed(field + ".ids", i)));
    }

    const Reader& r_;
    TokenizerFile& file_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> bySpelling_;
};

}  // namespace

TokenizerFile TokenizerFile::parse(std::string_view tokenizerJson, std::optional<std::string_view> configJson,
                                   const std::string& tokenizerName, const std::string& configName) {
    if (configJson) Reader(configName).parse(*configJson);
    const Reader reader(tokenizerName);
    const rapidjson::Document root = reader.parse(tokenizerJson);
    TokenizerFile file;
    FileReader(reader, file).read(root);
    return file;
}

}  // namespace platform::tokenizer
