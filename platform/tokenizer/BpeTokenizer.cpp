/*
 * Encodes text to token ids and decodes ids back, using a merge model for ordinary text and a
 * separate set of added tokens that is consulted first in both directions. Both factories go
 * through TokenizerFile::parse, and the constructor moves the result into the members and inverts
 * the model's entry list into a table by id. From then on the methods only read that state.
 */
#include "platform/tokenizer/BpeTokenizer.h"

#include <algorithm>

#include "platform/sys/Printable.h"
#include "platform/sys/RegularFile.h"
#include "platform/tokenizer/ByteLevel.h"
#include "platform/tokenizer/TokenizerError.h"
#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::string why;
    auto content = sys::readRegularFile(path, why);
    if (!content) {
        throw TokenizerError(sys::printable(path.string(), sys::Escape::controls) + ": cannot be read: " + why);
    }
    return std::move(*content);
}

}  // namespace

std::unique_ptr<BpeTokenizer> BpeTokenizer::fromFolder(const std::filesystem::path& folder) {
    const auto tokenizerPath = folder / "tokenizer.json";
    const auto configPath = folder / "tokenizer_config.json";
    auto tokenizerJson = readFile(tokenizerPath);
    std::optional<std::string> configJson;
    // Only an absent config is skipped; one that exists but cannot be read throws.
    if (std::filesystem::exists(configPath)) configJson = readFile(configPath);
    return std::make_unique<BpeTokenizer>(
        TokenizerFile::parse(std::move(tokenizerJson), configJson, tokenizerPath.string(), configPath.string()));
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::fromJson(std::string_view tokenizerJson,
                                                     std::optional<std::string_view> configJson,
                                                     const std::string& tokenizerName, const std::string& configName) {
    // The text is copied because parsing decodes strings inside its own buffer, which a view does
    // not allow.
    return std::make_unique<BpeTokenizer>(
        TokenizerFile::parse(std::string(tokenizerJson), configJson, tokenizerName, configName));
}

BpeTokenizer::BpeTokenizer(TokenizerFile file)
    : model_(std::move(file.vocabulary), file.merges, file.ignoreMerges),
      added_(std::move(file.addedTokens)),
      splitWords_(file.splitWords),
      prefix_(std::move(file.prefix)),
      suffix_(std::move(file.suffix)) {
    TokenId highest = added_.highestId();
    for (const auto& entry : model_.entries()) highest = std::max(highest, entry.id);
    // Sized by the highest id of either kind, with -1 in the gaps: model ids 0..9 and an added
    // token 12 give 13 slots, of which 10, 11 and 12 hold -1.
    entryOfId_.assign(static_cast<std::size_t>(highest + 1), -1);
    for (std::size_t i = 0; i < model_.entries().size(); ++i) {
        entryOfId_[model_.entries()[i].id] = static_cast<std::int32_t>(i);
    }
}

void BpeTokenizer::appendOrdinary(std::string_view text, std::vector<TokenId>& out) const {
    if (!splitWords_) {
        model_.encodeWord(text, out);
        return;
    }
    std::vector<std::string_view> words;
    ByteLevel::split(text, words);
    for (const auto word : words) model_.encodeWord(word, out);
}

std::vector<TokenId> BpeTokenizer::encode(std::string_view text) const {
    std::vector<TokenId> ids(prefix_);
    // A guess of one token per three bytes; the vector still grows if there are more.
    ids.reserve(prefix_.size() + text.size() / 3 + suffix_.size() + 1);
    std::vector<AddedVocabulary::Piece> pieces;
    added_.split(text, pieces);
    for (const auto& piece : pieces) {
        if (piece.id) ids.push_back(*piece.id);
        else appendOrdinary(piece.text, ids);
    }
    ids.insert(ids.end(), suffix_.begin(), suffix_.end());
    return ids;
}

std::string BpeTokenizer::decode(std::span<const TokenId> ids) const {
    std::string text;
    std::string bytes;  // ordinary tokens' bytes since the last added token
    for (const TokenId id : ids) {
        if (const AddedToken* added = added_.byId(id)) {
            // A character's UTF-8 may be spread over several tokens, such as E2 82 in one and AC
            // in the next, so bytes are converted only once the run of ordinary tokens ends.
            // Converting token by token would damage such characters.
            unicode::appendLossy(bytes, text);
            bytes.clear();
            text += added->content;
        } else if (id >= 0 && static_cast<std::size_t>(id) < entryOfId_.size() && entryOfId_[id] >= 0) {
            bytes += model_.entries()[entryOfId_[id]].bytes;
        }
    }
    unicode::appendLossy(bytes, text);
    return text;
}

std::optional<TokenId> BpeTokenizer::tokenToId(std::string_view token) const {
    if (const AddedToken* added = added_.byContent(token)) return added->id;
    // Model tokens are indexed by raw bytes, so the spelling is converted first: U+0120 followed
    // by "a" looks up a space and "a". A text with any other character skips the lookup.
    const auto bytes = ByteLevel::toBytes(token);
    const auto entry = bytes ? model_.find(*bytes) : std::nullopt;
    if (!entry) return std::nullopt;
    return model_.entries()[*entry].id;
}

std::optional<std::string> BpeTokenizer::idToToken(TokenId id) const {
    if (const AddedToken* added = added_.byId(id)) return added->content;
    if (id < 0 || static_cast<std::size_t>(id) >= entryOfId_.size() || entryOfId_[id] < 0) return std::nullopt;
    return ByteLevel::toChars(model_.entries()[entryOfId_[id]].bytes);
}

}  // namespace platform::tokenizer
