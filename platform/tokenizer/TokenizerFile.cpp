/*
 * Parses tokenizer JSON into a TokenizerFile and throws TokenizerError at the first problem found.
 * The text is parsed in place in one pass: rapidjson's events go through ModelStream, which
 * diverts the vocabulary and merges into a StreamedModel and forwards the rest to a document.
 * FileReader then walks the document, takes over the vocabulary, resolves the merges against it
 * and checks the added tokens and the template. Both steps hold views into the text buffer, so it
 * must stay alive and unmoved until they finish. Reader gives them typed access and puts the
 * file's name at the head of messages.
 */
#include "platform/tokenizer/TokenizerFile.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sys/JsonNesting.h"
#include "platform/sys/Printable.h"
#include "platform/tokenizer/ByteLevel.h"
#include "platform/tokenizer/TokenizerError.h"

namespace platform::tokenizer {
namespace {

using rapidjson::Value;

// Text of the file between quotes, as messages show it.
std::string inQuotes(std::string_view text) { return "\"" + sys::printable(text) + "\""; }

std::string indexed(std::string_view field, std::size_t index) {
    return std::string(field) + "[" + std::to_string(index) + "]";
}

// Typed access to one JSON file; every failure names the file and the field.
class Reader {
public:
    explicit Reader(const std::string& name) : name_(sys::printable(name, sys::Escape::controls)) {}

    [[noreturn]] void fail(std::string_view field, std::string_view message) const {
        throw TokenizerError(name_ + ": " + std::string(field) + ": " + std::string(message));
    }

    // Refuses nesting no tokenizer file has before any parser walks it.
    void checkNesting(std::string_view json) const {
        // rapidjson's default parser recurses once per level, so very deep nesting could exhaust
        // the call stack. The check therefore has to come before the parse, not after it.
        if (const auto offset = sys::jsonNestingBeyond(json)) {
            throw TokenizerError(name_ + ": not valid JSON at offset " + std::to_string(*offset) +
                                 ": nested more than " + std::to_string(sys::maxJsonNesting) + " levels deep");
        }
    }

    rapidjson::Document parse(std::string_view json) const {
        checkNesting(json);
        rapidjson::Document document;
        document.Parse(json.data(), json.size());
        // The document serves as both arguments: it converts to its own ParseResult and is itself
        // the root value.
        check(document, document);
        return document;
    }

    void check(const rapidjson::ParseResult& result, const Value& root) const {
        // The parse error is tested first, because after a failed parse the root does not hold the
        // file's top level and the object test would report the wrong problem.
        if (result.IsError()) {
            throw TokenizerError(name_ + ": not valid JSON at offset " + std::to_string(result.Offset()) + ": " +
                                 rapidjson::GetParseError_En(result.Code()));
        }
        if (!root.IsObject()) throw TokenizerError(name_ + ": the top level is not a JSON object");
    }

    // The member, or nothing when it is absent or null.
    static const Value* optional(const Value& object, const char* key) {
        // FindMember requires an object, so callers check the value with object(), type() or
        // check() before they come here.
        const auto it = object.FindMember(key);
        return it == object.MemberEnd() || it->value.IsNull() ? nullptr : &it->value;
    }

    // `key` is the name looked up, `field` the full path that the message shows, such as
    // "model.vocab" for the key "vocab".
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

    // The view points into the value's text and must not outlive it. Taking the length from the
    // value keeps any zero characters inside the string.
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

    // One range test, both ends included, for vocabulary ids from the stream and for ids read from
    // the document.
    static bool usableId(TokenId id) { return id >= 0 && id <= TokenizerFile::maxTokenId; }

    [[noreturn]] void failUnusableId(TokenId id, std::string_view field) const {
        fail(field, "id " + std::to_string(id) + " is outside 0.." + std::to_string(TokenizerFile::maxTokenId));
    }

    TokenId id(const Value& value, std::string_view field) const {
        // A number written as 5.0 is a double to rapidjson and is refused here, as is an integer
        // too large for 64 signed bits.
        if (!value.IsInt64()) fail(field, "is not an integer id");
        if (!usableId(value.GetInt64())) failUnusableId(value.GetInt64(), field);
        return value.GetInt64();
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
        // An empty prefix or suffix adds nothing to a token, so it counts as not set. The two
        // exceptions are separate: a member that allows an empty string still refuses false unless
        // it asks for that too.
        if (allowEmptyString && value->IsString() && value->GetStringLength() == 0) return;
        if (allowFalse && value->IsFalse()) return;
        fail(field, std::string(what) + " is not supported");
    }

private:
    std::string name_;
};

// model.vocab and model.merges, nearly all of a tokenizer file, as they streamed by.
struct StreamedModel {
    BpeModel::Vocabulary vocabulary;
    std::vector<std::pair<std::string_view, std::string_view>> merges;  // views into the parsed text
};

// Parse events on their way to a document: model.vocab and model.merges are taken out as they stream
// by (the document gets them empty), which keeps loading fast and small.
class ModelStream {
public:
    // The three arguments are kept by reference and must outlive the stream.
    ModelStream(rapidjson::Document& document, const Reader& reader, StreamedModel& model)
        : doc_(document), r_(reader), model_(model) {}

    // The handlers share one pattern: outside the vocabulary and merges an event goes on to the
    // document unchanged, inside them it is consumed or refused. Returning false would tell
    // rapidjson to stop.
    bool Null() { return section_ == Section::other ? doc_.Null() : refuse(); }
    bool Bool(bool b) { return section_ == Section::other ? doc_.Bool(b) : refuse(); }
    // rapidjson picks the integer event by sign and size, so one vocabulary may raise several of
    // the four kinds; they all end in id().
    bool Int(int i) { return section_ == Section::other ? doc_.Int(i) : id(i); }
    bool Uint(unsigned i) { return section_ == Section::other ? doc_.Uint(i) : id(i); }
    bool Int64(std::int64_t i) { return section_ == Section::other ? doc_.Int64(i) : id(i); }
    bool Uint64(std::uint64_t i) {
        if (section_ == Section::other) return doc_.Uint64(i);
        // Above the signed maximum the cast would turn the value negative, so it is refused before
        // the conversion.
        return i <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? id(static_cast<std::int64_t>(i))
                   : refuse();
    }
    bool Double(double d) { return section_ == Section::other ? doc_.Double(d) : refuse(); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return section_ == Section::other ? doc_.RawNumber(text, length, copy) : refuse();
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy);
    bool Key(const char* text, rapidjson::SizeType length, bool copy);
    bool StartObject();
    bool EndObject(rapidjson::SizeType count);
    bool StartArray();
    bool EndArray(rapidjson::SizeType count);

private:
    // The section moves from `other` to `vocab` and back, or from `other` to `merges`, into
    // `mergePair` and back for each [a, b], then to `other` again. Containers opened within these
    // sections are not put on the stack.
    enum class Section { other, vocab, merges, mergePair };
    struct Container {
        bool object;
        std::string_view key;  // the member being read
    };

    // Whether the container about to open is the value of model.<key>.
    bool opensModelMember(std::string_view key) const {
        // The stack holds the containers that are open in the document. Exactly two of them, the
        // root at "model" and the model at `key`, single out the wanted member, so a "vocab"
        // elsewhere or deeper in the file stays ordinary data.
        return stack_.size() == 2 && stack_[0].object && stack_[0].key == "model" && stack_[1].object &&
               stack_[1].key == key;
    }
    std::string field() const {
        // The number of merges finished so far is also the index of the one being read.
        return section_ == Section::vocab ? "model.vocab[" + inQuotes(spelling_) + "]"
                                          : indexed("model.merges", model_.merges.size());
    }
    // Returns bool only so that handlers can use it in a return expression; fail() throws, so
    // control does not come back to the caller.
    bool refuse() const {
        r_.fail(field(), section_ == Section::vocab ? "is not an integer id" : "is neither \"a b\" nor [a, b]");
    }
    bool id(std::int64_t value);
    void addMerge(std::string_view text);

    rapidjson::Document& doc_;
    const Reader& r_;
    StreamedModel& model_;
    Section section_ = Section::other;
    std::vector<Container> stack_;
    std::string_view spelling_;           // the vocabulary key being read
    std::vector<std::string_view> pair_;  // the [a, b] merge being read
    // One bit per id, grown as ids arrive; it finds an id given to two tokens.
    std::vector<bool> usedIds_;
};

bool ModelStream::String(const char* text, rapidjson::SizeType length, bool copy) {
    switch (section_) {
        case Section::other: return doc_.String(text, length, copy);
        // A string directly in the list is the "a b" form, one inside a nested array is half of
        // the [a, b] form. The form is told for each rule, so one list may mix both.
        case Section::merges: addMerge({text, length}); return true;
        case Section::mergePair:
            if (pair_.size() == 2) refuse();
            pair_.emplace_back(text, length);
            return true;
        case Section::vocab: break;
    }
    return refuse();
}

bool ModelStream::Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (section_ == Section::vocab) {
        // The key is only remembered here; the integer event that follows it adds the token.
        spelling_ = {text, length};
        return true;
    }
    // A key outside the vocabulary belongs to the innermost open object, and noting it lets
    // opensModelMember() recognise the value that comes next.
    stack_.back().key = {text, length};
    return doc_.Key(text, length, copy);
}

bool ModelStream::StartObject() {
    // Neither the vocabulary nor the merges may contain an object, so one that starts there is an
    // error.
    if (section_ != Section::other) return refuse();
    if (opensModelMember("vocab")) {
        // The vocabulary is not pushed on the stack, so EndObject() has to tell it apart by
        // section and must not pop for it.
        section_ = Section::vocab;
        return true;
    }
    stack_.push_back({true, {}});
    return doc_.StartObject();
}

bool ModelStream::EndObject(rapidjson::SizeType count) {
    if (section_ == Section::vocab) {
        section_ = Section::other;
        // The document has already received the key "vocab" and needs a value to go with it. The
        // empty object keeps its keys and values paired and lets readModel() find the member and
        // check its kind.
        return doc_.StartObject() && doc_.EndObject(0);
    }
    stack_.pop_back();
    return doc_.EndObject(count);
}

bool ModelStream::StartArray() {
    switch (section_) {
        case Section::other:
            if (opensModelMember("merges")) {
                section_ = Section::merges;
                return true;
            }
            stack_.push_back({false, {}});
            return doc_.StartArray();
        case Section::merges:
            section_ = Section::mergePair;
            pair_.clear();
            return true;
        default: return refuse();
    }
}

bool ModelStream::EndArray(rapidjson::SizeType count) {
    switch (section_) {
        case Section::merges: section_ = Section::other; return doc_.StartArray() && doc_.EndArray(0);
        case Section::mergePair:
            // Fewer than two strings are caught here and a third one in String(), so both elements
            // exist when they are read below.
            if (pair_.size() != 2) refuse();
            section_ = Section::merges;
            model_.merges.emplace_back(pair_[0], pair_[1]);
            return true;
        default: stack_.pop_back(); return doc_.EndArray(count);
    }
}

bool ModelStream::id(std::int64_t value) {
    if (section_ != Section::vocab) return refuse();
    // The range test comes before the value is used as an index; it also bounds the size to which
    // `usedIds_` can grow.
    if (!Reader::usableId(value)) r_.failUnusableId(value, field());
    auto bytes = ByteLevel::toBytes(spelling_);
    if (!bytes) r_.fail(field(), "is not byte-level text");
    const auto slot = static_cast<std::size_t>(value);
    if (slot >= usedIds_.size()) usedIds_.resize(slot + 1);
    if (usedIds_[slot]) r_.fail(field(), "id " + std::to_string(value) + " is used twice");
    usedIds_[slot] = true;
    // Byte characters map one to one to bytes, so equal bytes mean that the same key appeared
    // before.
    if (!model_.vocabulary.add(std::move(*bytes), value)) r_.fail(field(), "is listed twice");
    return true;
}

void ModelStream::addMerge(std::string_view text) {
    const auto space = text.find(' ');
    // A space is a safe separator because token texts spell the space byte as U+0120. "a b" splits
    // into "a" and "b", while "ab" and "a b c" are refused.
    if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) {
        r_.fail(field(), inQuotes(text) + " is not two tokens separated by one space");
    }
    model_.merges.emplace_back(text.substr(0, space), text.substr(space + 1));
}

// Fills a TokenizerFile from the document and the streamed model. It serves one read() only, since
// that moves the vocabulary out of the streamed model and collects ids in the two maps.
class FileReader {
public:
    FileReader(const Reader& reader, StreamedModel& streamed, TokenizerFile& file)
        : r_(reader), streamed_(streamed), file_(file) {}

    void read(const Value& root) {
        r_.refuseUnless(root, "normalizer", "normalizer", "a normalizer");
        r_.refuseUnless(root, "truncation", "truncation", "truncation");
        r_.refuseUnless(root, "padding", "padding", "padding");
        // The model is read before the added tokens because checkIdIsFree() compares them with the
        // finished vocabulary.
        readModel(r_.object(r_.required(root, "model", "model"), "model"));
        if (const Value* added = Reader::optional(root, "added_tokens")) readAddedTokens(*added);
        readPreTokenizer(r_.required(root, "pre_tokenizer", "pre_tokenizer"));
        if (const auto type = r_.type(r_.required(root, "decoder", "decoder"), "decoder"); type != "ByteLevel") {
            r_.fail("decoder.type", inQuotes(type) + " is not supported");
        }
        // Without a post-processor the prefix and suffix stay empty and text is encoded with
        // nothing around it.
        if (const Value* post = Reader::optional(root, "post_processor")) readPostProcessor(*post);
    }

private:
    void readModel(const Value& model) {
        if (const auto type = r_.type(model, "model"); type != "BPE") {
            r_.fail("model.type", inQuotes(type) + " is not supported");
        }
        r_.refuseUnless(model, "dropout", "model.dropout", "dropout");
        r_.refuseUnless(model, "byte_fallback", "model.byte_fallback", "byte fallback", false, true);
        r_.refuseUnless(model, "continuing_subword_prefix", "model.continuing_subword_prefix", "a subword prefix",
                        true);
        r_.refuseUnless(model, "end_of_word_suffix", "model.end_of_word_suffix", "a word suffix", true);
        file_.ignoreMerges = r_.flag(model, "ignore_merges", "model.ignore_merges");
        // A vocabulary or merge list of the right kind arrives here as an empty container, its
        // contents already streamed. A value of another kind was left in the document as it stood,
        // and these checks refuse it.
        readVocab(r_.object(r_.required(model, "vocab", "model.vocab"), "model.vocab"));
        readMerges(r_.array(r_.required(model, "merges", "model.merges"), "model.merges"));
    }

    // The streamed tokens, now that the whole vocabulary is known.
    void readVocab(const Value& vocab) {
        r_.object(vocab, "model.vocab");
        file_.vocabulary = std::move(streamed_.vocabulary);
        // BpeModel relies on an entry for each single byte. The one-character string is built by
        // length so that byte 0 is looked up as well; a missing byte 10 is reported as 0x0A.
        for (int b = 0; b < 256; ++b) {
            if (!file_.vocabulary.find(std::string(1, static_cast<char>(b)))) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", b);
                r_.fail("model.vocab", std::string("has no token for the byte ") + hex);
            }
        }
    }

    void readMerges(const Value& merges) {
        r_.array(merges, "model.merges");
        file_.merges.reserve(streamed_.merges.size());
        std::string joined;
        // Merges are resolved only now because the file may list them before the vocabulary. File
        // order is kept, since a rule's position in the list decides its priority.
        for (std::size_t i = 0; i < streamed_.merges.size(); ++i) {
            const auto [left, right] = streamed_.merges[i];
            const auto leftBytes = ByteLevel::toBytes(left);
            const auto rightBytes = ByteLevel::toBytes(right);
            const auto leftEntry = leftBytes ? file_.vocabulary.find(*leftBytes) : std::nullopt;
            const auto rightEntry = rightBytes ? file_.vocabulary.find(*rightBytes) : std::nullopt;
            std::optional<std::uint32_t> mergedEntry;
            // The joined bytes must be a token too: "a" and "b" need an entry "ab". `joined` lives
            // outside the loop so that its memory is reused.
            if (leftEntry && rightEntry)
                mergedEntry = file_.vocabulary.find(joined.assign(*leftBytes).append(*rightBytes));
            if (!mergedEntry) {
                // Names the first text that failed, in the order left, right, joined. A half that
                // is not byte-level text counts as missing from the vocabulary.
                const std::string missing = !leftEntry    ? std::string(left)
                                            : !rightEntry ? std::string(right)
                                                          : std::string(left).append(right);
                r_.fail(indexed("model.merges", i), inQuotes(missing) + " is not in the vocabulary");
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
            // Has to run before the push, because it records the current size of the list as this
            // token's index.
            checkIdIsFree(added, field);
            file_.addedTokens.push_back(std::move(added));
        }
    }

    // An added token may take the id of a vocabulary token or of another added token only when it is that
    // same token: two texts under one id decode into each other, and an id the model predicts would read
    // as something else.
    void checkIdIsFree(const AddedToken& added, const std::string& field) {
        // Built at the first added token, so a file without any does not pay for it. The values
        // are views of bytes that the vocabulary holds.
        if (vocabularyById_.empty()) {
            for (const auto& entry : file_.vocabulary.entries()) vocabularyById_.emplace(entry.id, entry.bytes);
        }
        const auto inVocabulary = vocabularyById_.find(added.id);
        // Raw bytes are compared with the content, which is plain text and not byte-level
        // spelling: a vocabulary token spelt U+0120 "a" matches the content " a".
        if (inVocabulary != vocabularyById_.end() && inVocabulary->second != added.content) {
            r_.fail(field + ".id", "id " + std::to_string(added.id) + " is also the vocabulary's " +
                                       inQuotes(std::string(inVocabulary->second)));
        }
        // try_emplace keeps the first token of an id. Comparing later ones with that one is
        // enough, as each must have the same content to pass. For a new id the stored index is
        // still one past the end of the list, so `first` is tested before it is used.
        const auto [earlier, first] = addedById_.try_emplace(added.id, file_.addedTokens.size());
        if (!first && file_.addedTokens[earlier->second].content != added.content) {
            r_.fail(field + ".id", "id " + std::to_string(added.id) + " is also the added token " +
                                       inQuotes(file_.addedTokens[earlier->second].content));
        }
    }

    void readPreTokenizer(const Value& pre) {
        if (const auto type = r_.type(pre, "pre_tokenizer"); type != "ByteLevel") {
            r_.fail("pre_tokenizer.type", inQuotes(type) + " is not supported");
        }
        if (r_.flag(pre, "add_prefix_space", "pre_tokenizer.add_prefix_space")) {
            r_.fail("pre_tokenizer.add_prefix_space", "a prefix space is not supported");
        }
        // An absent "use_regex" means true, so words are split unless the file turns it off.
        file_.splitWords = r_.flag(pre, "use_regex", "pre_tokenizer.use_regex", true);
    }

    void readPostProcessor(const Value& post) {
        const auto type = r_.type(post, "post_processor");
        if (type == "ByteLevel") return;  // it changes offsets only
        if (type != "TemplateProcessing") r_.fail("post_processor.type", inQuotes(type) + " is not supported");
        const Value& single = r_.array(r_.required(post, "single", "post_processor.single"), "post_processor.single");
        const Value* specials = Reader::optional(post, "special_tokens");
        // Marks the side of the text that a special token belongs to. In a template of a special
        // with id 1, sequence A and a special with id 2, the prefix becomes {1} and the suffix
        // {2}.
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
        // Without a sequence the template has no place for the text, and its special tokens would
        // all have landed in the prefix.
        if (!sawSequence) r_.fail("post_processor.single", "has no sequence A");
    }

    void appendSpecialIds(const Value* specials, std::string_view name, std::vector<TokenId>& out) const {
        const std::string field = "post_processor.special_tokens[" + inQuotes(name) + "]";
        // The lookup needs a terminated string, which a view does not promise; the temporary copy
        // lasts until the whole expression is done. A missing table and a missing name in it give
        // the same message.
        const Value* entry = specials ? Reader::optional(r_.object(*specials, "post_processor.special_tokens"),
                                                         std::string(name).c_str())
                                      : nullptr;
        if (!entry) r_.fail(field, "is missing");
        const Value& ids = r_.array(r_.required(r_.object(*entry, field), "ids", field + ".ids"), field + ".ids");
        // One special token may stand for several ids; they are appended in the order listed.
        for (rapidjson::SizeType i = 0; i < ids.Size(); ++i) out.push_back(r_.id(ids[i], indexed(field + ".ids", i)));
    }

    const Reader& r_;
    StreamedModel& streamed_;
    TokenizerFile& file_;
    std::unordered_map<TokenId, std::string_view> vocabularyById_;
    std::unordered_map<TokenId, std::size_t> addedById_;  // the first added token of each id, by index
};

}  // namespace

TokenizerFile TokenizerFile::parse(std::string tokenizerJson, std::optional<std::string_view> configJson,
                                   const std::string& tokenizerName, const std::string& configName) {
    // The config only has to be well-formed JSON with an object at the top; its document is
    // dropped and no setting is taken from it.
    if (configJson) Reader(configName).parse(*configJson);
    const Reader reader(tokenizerName);
    reader.checkNesting(tokenizerJson);
    // Parsed in place: strings stay in `tokenizerJson`, which outlives the document and the stream.
    StreamedModel streamed;
    // Kept outside the lambda because Populate() learns only success or failure from it, while the
    // message needs the error code and offset.
    rapidjson::ParseResult result;
    rapidjson::Document document;
    auto generate = [&](rapidjson::Document& handler) {
        ModelStream stream(handler, reader, streamed);
        // Escapes are decoded by writing over the buffer, so `tokenizerJson` is no longer the
        // original JSON after this and cannot be parsed again.
        rapidjson::InsituStringStream input(tokenizerJson.data());
        result = rapidjson::Reader().Parse<rapidjson::kParseInsituFlag>(input, stream);
        return !result.IsError();
    };
    // Populate() passes the document in as the event handler and takes the built value as its root
    // only when the lambda returns true.
    document.Populate(generate);
    reader.check(result, document);
    TokenizerFile file;
    // The vocabulary owns its bytes and merges are stored as entry indexes, so they remain usable
    // when the text buffer goes away on return.
    FileReader(reader, streamed, file).read(document);
    return file;
}

}  // namespace platform::tokenizer
