#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/AddedVocabulary.h"
#include "platform/tokenizer/BpeModel.h"
#include "platform/tokenizer/Tokenizer.h"

namespace platform::tokenizer {

// The parts of a Hugging Face "tokenizer.json" this tokenizer carries out, read and checked.
// What it reads: a BPE `model` (vocab, merges as "a b" strings or [a, b] pairs, ignore_merges),
// `added_tokens`, a ByteLevel pre-tokenizer and decoder, a TemplateProcessing, ByteLevel or null
// post-processor and a null normalizer. Anything else (another model, dropout, byte fallback,
// subword affixes, another component, truncation, padding) is refused, naming the file and field.
struct TokenizerFile {
    BpeModel::Vocabulary vocabulary;      // in file order
    std::vector<BpeModel::Merge> merges;  // in rank order
    bool ignoreMerges = false;
    std::vector<AddedToken> addedTokens;
    bool splitWords = true;       // the pre-tokenizer's use_regex
    std::vector<TokenId> prefix;  // ids the template puts before the text
    std::vector<TokenId> suffix;  // and after it

    // Ids above this are refused, so a damaged file cannot demand a huge id table.
    static constexpr TokenId maxTokenId = (TokenId{1} << 24) - 1;

    // Reads "tokenizer.json" text and, when given, "tokenizer_config.json" text (which must be a
    // JSON object; nothing in it changes the tokenizer). The names head every error message.
    // The vocabulary and merges are read as they stream by, without a document of their own.
    static TokenizerFile parse(std::string tokenizerJson, std::optional<std::string_view> configJson,
                               const std::string& tokenizerName, const std::string& configName);
};

}  // namespace platform::tokenizer
