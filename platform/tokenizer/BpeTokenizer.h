#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/AddedVocabulary.h"
#include "platform/tokenizer/BpeModel.h"
#include "platform/tokenizer/Tokenizer.h"
#include "platform/tokenizer/TokenizerFile.h"

namespace platform::tokenizer {

// The byte-level BPE tokenizer of Whisper-style Hugging Face tokenizer files. Encoding splits out
// the added tokens, splits the rest into words with the GPT-2 pattern, merges each word's bytes
// and wraps the ids in the file's template. Immutable once built; safe to share between threads.
class BpeTokenizer final : public Tokenizer {
public:
    // Reads "tokenizer.json" (required) and "tokenizer_config.json" (when present) from a folder.
    // Throws TokenizerError naming the file and the field.
    static std::unique_ptr<BpeTokenizer> fromFolder(const std::filesystem::path& folder);
    // The same from file contents; the names head error messages.
    static std::unique_ptr<BpeTokenizer> fromJson(std::string_view tokenizerJson,
                                                  std::optional<std::string_view> configJson,
                                                  const std::string& tokenizerName = "tokenizer.json",
                                                  const std::string& configName = "tokenizer_config.json");

    explicit BpeTokenizer(TokenizerFile file);

    std::vector<TokenId> encode(std::string_view text) const override;
    std::string decode(std::span<const TokenId> ids) const override;
    std::optional<TokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(TokenId id) const override;
    std::size_t vocabularySize() const override { return entryOfId_.size(); }

private:
    void appendOrdinary(std::string_view text, std::vector<TokenId>& out) const;

    BpeModel model_;
    AddedVocabulary added_;
    std::vector<std::int32_t> entryOfId_;  // model entry per id, -1 for none
    bool splitWords_;
    std::vector<TokenId> prefix_;
    std::vector<TokenId> suffix_;
};

}  // namespace platform::tokenizer
