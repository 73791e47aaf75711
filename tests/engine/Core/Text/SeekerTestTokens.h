#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "platform/tokenizer/BpeTokenizer.h"

// The multilingual tokenizer from the shared data and the token ids the seeker tests build windows of.
namespace sonara::seekertest {

using Ids = std::vector<std::int64_t>;

inline const WhisperTokenizer& tokenizer() {
    static const auto loaded = [] {
        const auto folder = std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny";
        return std::make_shared<WhisperTokenizerWrapper>(platform::tokenizer::BpeTokenizer::fromFolder(folder), folder);
    }();
    return *loaded;
}

inline std::int64_t timeToken() { return tokenizer().specialTokens().timeTokenBegin; }
// The timestamp token of `seconds` (a multiple of 0.02).
inline std::int64_t T(double seconds) { return timeToken() + std::llround(seconds * 50); }

// The ids of a text without the template's tokens around it.
inline Ids textIds(const std::string& text) {
    const Ids ids = tokenizer().encode(text);
    return Ids(ids.begin() + 2, ids.end() - 1);
}

}  // namespace sonara::seekertest
