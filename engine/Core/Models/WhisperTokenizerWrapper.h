#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/Core/Models/WhisperTokenizer.h"
#include "platform/tokenizer/Tokenizer.h"

namespace sonara {

// The engine's tokenizer over a loaded platform tokenizer: forwards text work to it, and adds the
// special-token ids, the language-token ids and the grouping of tokens into words.
class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    // The ids of the multilingual 51865-token vocabulary, for tokens a tokenizer of unknown size
    // does not name.
    static constexpr std::int64_t defaultEndToken = 50257;
    static constexpr std::int64_t defaultEnglishToken = 50259;
    static constexpr std::int64_t defaultNoSpeechToken = 50362;
    static constexpr std::int64_t defaultNoTimestampsToken = 50363;
    static constexpr std::int64_t defaultSpecialTokenBegin = 50257;
    static constexpr std::int64_t defaultStartOfPreviousToken = 50361;
    static constexpr std::int64_t defaultStartOfTranscriptToken = 50258;
    static constexpr std::int64_t defaultTimeTokenBegin = 50364;
    static constexpr std::int64_t defaultTranscribeToken = 50359;
    static constexpr std::int64_t defaultTranslateToken = 50358;
    static constexpr std::int64_t defaultWhitespaceToken = 220;

    // Looks the special and language tokens up by their texts; never fails.
    WhisperTokenizerWrapper(std::shared_ptr<const platform::tokenizer::Tokenizer> tokenizer,
                            std::optional<std::filesystem::path> tokenizerFolder);

    std::vector<std::int64_t> encode(std::string_view text) const override;
    std::string decode(std::span<const std::int64_t> tokens) const override;
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(std::int64_t id) const override;

    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::unordered_set<std::int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }

    WordTokens splitToWordTokens(std::span<const std::int64_t> tokenIds,
                                 std::optional<std::string_view> language = std::nullopt) const override;

    const std::shared_ptr<const platform::tokenizer::Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

    // The ids a Whisper vocabulary of this size has for tokens its files do not name: the layouts of
    // 51864 (English-only), 51865 (multilingual) and 51866 (one more language) ids, and the
    // default ids above for any other size.
    static SpecialTokens fallbackTokens(std::size_t vocabularySize);

private:
    SpecialTokens lookUpSpecialTokens() const;
    std::unordered_set<std::int64_t> lookUpLanguageTokens() const;
    WordTokens splitTokensOnUnicode(std::span<const std::int64_t> tokens) const;
    WordTokens splitTokensOnSpaces(std::span<const std::int64_t> tokens) const;

    std::shared_ptr<const platform::tokenizer::Tokenizer> tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::unordered_set<std::int64_t> allLanguageTokens_;
};

}  // namespace sonara
