#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tools::ml {

// The sizes of a Whisper model, under the names its checkpoints use.
struct WhisperDimensions {
    std::int64_t nMels = 80;
    std::int64_t nAudioCtx = 1500;
    std::int64_t nAudioState = 0;
    std::int64_t nAudioHead = 0;
    std::int64_t nAudioLayer = 0;
    std::int64_t nVocab = 51865;
    std::int64_t nTextCtx = 448;
    std::int64_t nTextState = 0;
    std::int64_t nTextHead = 0;
    std::int64_t nTextLayer = 0;

    // The published sizes: "tiny", "base" and "large-v3-turbo"; nothing for another name.
    static std::optional<WhisperDimensions> named(std::string_view name);
};

// The prompt tokens a cache-prefill table is computed for.
struct WhisperPromptTokens {
    std::int32_t startOfTranscript = 0;
    std::int32_t transcribe = 0;
    std::int32_t translate = 0;
    // The language tokens; an English-only model has the English token alone.
    std::vector<std::int32_t> languages;
    bool multilingual = true;

    // Positions the prefill fills: start of transcript, language and task for a multilingual model, the
    // start of transcript alone for an English-only one.
    std::int64_t prefillLength() const { return multilingual ? 3 : 1; }

    // Whisper's layout for its three vocabularies: 51864 (English-only), 51865 (multilingual, 99
    // languages) and 51866 (large-v3, 100 languages); nothing for another size.
    static std::optional<WhisperPromptTokens> standard(std::int64_t vocabulary);
};

}  // namespace tools::ml
