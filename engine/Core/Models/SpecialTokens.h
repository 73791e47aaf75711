#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonara {

// The ids of the tokens the decoder treats specially. Every id from `specialTokenBegin` up is a
// special or timestamp token; every id from `timeTokenBegin` up is a timestamp.
struct SpecialTokens {
    std::int64_t endToken;                // "<|endoftext|>"
    std::int64_t englishToken;            // "<|en|>"
    std::int64_t noSpeechToken;           // "<|nospeech|>" ("<|nocaptions|>" in hub files)
    std::int64_t noTimestampsToken;       // "<|notimestamps|>"
    std::int64_t specialTokenBegin;       // the first special token
    std::int64_t startOfPreviousToken;    // "<|startofprev|>"
    std::int64_t startOfTranscriptToken;  // "<|startoftranscript|>"
    std::int64_t timeTokenBegin;          // "<|0.00|>"
    std::int64_t transcribeToken;         // "<|transcribe|>"
    std::int64_t translateToken;          // "<|translate|>"
    std::int64_t whitespaceToken;         // a single space

    SpecialTokens(std::int64_t endToken, std::int64_t englishToken, std::int64_t noSpeechToken,
                  std::int64_t noTimestampsToken, std::int64_t specialTokenBegin, std::int64_t startOfPreviousToken,
                  std::int64_t startOfTranscriptToken, std::int64_t timeTokenBegin, std::int64_t transcribeToken,
                  std::int64_t translateToken, std::int64_t whitespaceToken)
        : endToken(endToken),
          englishToken(englishToken),
          noSpeechToken(noSpeechToken),
          noTimestampsToken(noTimestampsToken),
          specialTokenBegin(specialTokenBegin),
          startOfPreviousToken(startOfPreviousToken),
          startOfTranscriptToken(startOfTranscriptToken),
          timeTokenBegin(timeTokenBegin),
          transcribeToken(transcribeToken),
          translateToken(translateToken),
          whitespaceToken(whitespaceToken) {}

    bool operator==(const SpecialTokens&) const = default;
};

// `text` without the special-token delimiters "<", "|" and ">" at either end; the ones inside stay.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// The tokens below specialTokenBegin, in order: a transcript's text without its special and timestamp tokens.
std::vector<std::int64_t> textTokens(std::span<const std::int64_t> tokens, std::int64_t specialTokenBegin);

}  // namespace sonara
