#include "engine/Core/Models/WhisperTokenizerWrapper.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "engine/Core/Models/EngineDefaults.h"
#include "platform/tokenizer/LanguageRecognizer.h"
#include "platform/tokenizer/Unicode.h"

namespace sonara {
namespace {

namespace unicode = platform::tokenizer::unicode;

// Languages written without spaces between words: their tokens group by whole characters.
bool groupsByCharacter(std::string_view language) {
    constexpr std::array<std::string_view, 6> languages = {"zh", "ja", "th", "lo", "my", "yue"};
    return std::find(languages.begin(), languages.end(), language) != languages.end();
}

// A word of one punctuation mark, ignoring the spaces and tabs around it.
bool isLonePunctuation(std::string_view text) {
    const std::u32string scalars = unicode::scalars(unicode::trimSpaceSeparators(text));
    return scalars.size() == 1 && unicode::isPunctuation(scalars[0]);
}

}  // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const platform::tokenizer::Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)),
      tokenizerFolder_(std::move(tokenizerFolder)),
      specialTokens_(lookUpSpecialTokens()),
      allLanguageTokens_(lookUpLanguageTokens()) {}

SpecialTokens WhisperTokenizerWrapper::fallbackTokens(std::size_t vocabularySize) {
    // A Whisper vocabulary runs: text tokens, end of text, start of transcript, one token per
    // language, translate, transcribe, start of LM, start of previous, no speech, no timestamps,
    // then the timestamps.
    std::int64_t end = 0;
    std::int64_t languageCount = 0;
    switch (vocabularySize) {
        case 51864: end = 50256, languageCount = 99; break;
        case 51865: end = 50257, languageCount = 99; break;
        case 51866: end = 50257, languageCount = 100; break;
        // clang-format off
        default:
            return {defaultEndToken,         defaultEnglishToken,         defaultNoSpeechToken,
                    defaultNoTimestampsToken, defaultSpecialTokenBegin,    defaultStartOfPreviousToken,
                    defaultStartOfTranscriptToken, defaultTimeTokenBegin, defaultTranscribeToken,
                    defaultTranslateToken,   defaultWhitespaceToken};
            // clang-format on
    }
    const std::int64_t translate = end + 2 + languageCount;
    return {end,           end + 2,       translate + 4, translate + 5,         end, translate + 3, end + 1,
            translate + 6, translate + 1, translate,     defaultWhitespaceToken};
}

SpecialTokens WhisperTokenizerWrapper::lookUpSpecialTokens() const {
    const SpecialTokens fallback = fallbackTokens(tokenizer_->vocabularySize());
    auto id = [this](std::string_view text, std::int64_t otherwise) {
        return tokenizer_->tokenToId(text).value_or(otherwise);
    };
    // Files from the model hub spell the no-speech token "<|nocaptions|>".
    const std::int64_t noSpeech = id("<|nospeech|>", id("<|nocaptions|>", fallback.noSpeechToken));
    return {id("<|endoftext|>", fallback.endToken),
            id("<|en|>", fallback.englishToken),
            noSpeech,
            id("<|notimestamps|>", fallback.noTimestampsToken),
            id("<|endoftext|>", fallback.specialTokenBegin),
            id("<|startofprev|>", fallback.startOfPreviousToken),
            id("<|startoftranscript|>", fallback.startOfTranscriptToken),
            id("<|0.00|>", fallback.timeTokenBegin),
            id("<|transcribe|>", fallback.transcribeToken),
            id("<|translate|>", fallback.translateToken),
            id(" ", fallback.whitespaceToken)};
}

std::unordered_set<std::int64_t> WhisperTokenizerWrapper::lookUpLanguageTokens() const {
    std::unordered_set<std::int64_t> ids;
    for (const auto& [name, code] : Constants::languages()) {
        const auto id = tokenizer_->tokenToId("<|" + code + "|>");
        if (id && *id > specialTokens_.specialTokenBegin) ids.insert(*id);
    }
    return ids;
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(std::string_view text) const {
    return tokenizer_->encode(text);
}

std::string WhisperTokenizerWrapper::decode(std::span<const std::int64_t> tokens) const {
    return tokenizer_->decode(tokens);
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(std::string_view token) const {
    return tokenizer_->tokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const {
    return tokenizer_->idToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(std::span<const std::int64_t> tokenIds,
                                                      std::optional<std::string_view> language) const {
    std::vector<std::int64_t> textTokens;
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(textTokens),
                 [this](std::int64_t id) { return id < specialTokens_.specialTokenBegin; });
    platform::tokenizer::LanguageRecognizer recognizer;
    recognizer.processString(decode(textTokens));
    const auto recognized = recognizer.dominantLanguage();
    const bool byCharacter = (recognized && groupsByCharacter(*recognized)) ||
                             (language && groupsByCharacter(*language));
    return byCharacter ? splitTokensOnUnicode(tokenIds) : splitTokensOnSpaces(tokenIds);
}

// Groups tokens so that no group ends inside a character. A group whose text shows U+FFFD is still
// incomplete, unless the whole text shows U+FFFD at the same place (the bytes there are ill-formed
// for good). Positions count Unicode scalars. Tokens still pending at the end are left out.
WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(std::span<const std::int64_t> tokens) const {
    WordTokens result;
    if (tokens.empty()) return result;
    const std::u32string full = unicode::scalars(decode(tokens));
    std::vector<std::int64_t> pending;
    std::size_t offset = 0;
    for (const std::int64_t token : tokens) {
        pending.push_back(token);
        std::string text = decode(pending);
        const std::u32string scalars = unicode::scalars(text);
        const auto firstReplacement = scalars.find(unicode::replacementCharacter);
        const bool complete = firstReplacement == std::u32string::npos ||
                              (offset + firstReplacement < full.size() &&
                               full[offset + firstReplacement] == unicode::replacementCharacter);
        if (!complete) continue;
        offset += scalars.size();
        result.words.push_back(std::move(text));
        result.wordTokens.push_back(std::move(pending));
        pending.clear();
    }
    return result;
}

// Joins whole-character groups into words: a group starts a new word when it is a special token,
// begins with a space or is a lone punctuation mark; otherwise it continues the word before it.
WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(std::span<const std::int64_t> tokens) const {
    WordTokens subwords = splitTokensOnUnicode(tokens);
    WordTokens result;
    for (std::size_t i = 0; i < subwords.words.size(); ++i) {
        std::string& text = subwords.words[i];
        std::vector<std::int64_t>& ids = subwords.wordTokens[i];
        const bool startsWord = ids.front() >= specialTokens_.specialTokenBegin || text.starts_with(' ') ||
                                isLonePunctuation(text) || result.words.empty();
        if (startsWord) {
            result.words.push_back(std::move(text));
            result.wordTokens.push_back(std::move(ids));
        } else {
            result.words.back() += text;
            result.wordTokens.back().insert(result.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return result;
}

}  // namespace sonara
