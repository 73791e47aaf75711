/*
 * Maps a model name to its sizes, and a vocabulary size to its prompt token ids. Both lookups
 * return nothing for a value they do not know, so a caller has to test the result.
 */
#include "tools/ml/WhisperDimensions.h"

namespace tools::ml {

std::optional<WhisperDimensions> WhisperDimensions::named(std::string_view name) {
    WhisperDimensions d;
    // Fields a branch leaves alone keep the header's defaults, so tiny and base have 80 mel bands
    // and a vocabulary of 51865.
    if (name == "tiny") {
        d.nAudioState = d.nTextState = 384;
        d.nAudioHead = d.nTextHead = 6;
        d.nAudioLayer = d.nTextLayer = 4;
    } else if (name == "base") {
        d.nAudioState = d.nTextState = 512;
        d.nAudioHead = d.nTextHead = 8;
        d.nAudioLayer = d.nTextLayer = 6;
    } else if (name == "large-v3-turbo") {
        d.nMels = 128;
        d.nVocab = 51866;
        d.nAudioState = d.nTextState = 1280;
        d.nAudioHead = d.nTextHead = 20;
        d.nAudioLayer = 32;
        d.nTextLayer = 4;
    } else {
        return std::nullopt;
    }
    return d;
}

std::optional<WhisperPromptTokens> WhisperPromptTokens::standard(std::int64_t vocabulary) {
    WhisperPromptTokens tokens;
    std::int32_t firstLanguage = 0, languageCount = 0;
    switch (vocabulary) {
        // The English-only vocabulary still leaves room for 99 language tokens, so it shares the
        // count of the next case.
        case 51864: tokens.multilingual = false; [[fallthrough]];
        case 51865: languageCount = 99; break;
        case 51866: languageCount = 100; break;
        default: return std::nullopt;
    }
    // <|endoftext|> ends the text vocabulary (50256 English-only, 50257 otherwise); the start of
    // transcript, the language tokens, translate and transcribe follow in this order.
    tokens.startOfTranscript = tokens.multilingual ? 50258 : 50257;
    // For 51865 the first language is 50259, translate 50259 + 99 = 50358 and transcribe 50359.
    // For 51864 each is one lower.
    firstLanguage = tokens.startOfTranscript + 1;
    tokens.translate = firstLanguage + languageCount;
    tokens.transcribe = tokens.translate + 1;
    if (tokens.multilingual) {
        for (std::int32_t i = 0; i < languageCount; ++i) tokens.languages.push_back(firstLanguage + i);
    } else {
        tokens.languages = {firstLanguage};
    }
    return tokens;
}

}  // namespace tools::ml
