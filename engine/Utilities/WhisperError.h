#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/Utilities/AllCases.h"

namespace sonara {

// The error the engine's stages and facade throw: one kind per failing area, each with the message
// its thrower composed. what() is the message and never logs.
class WhisperError : public std::runtime_error {
public:
    enum class Kind {
        tokenizerUnavailable,
        modelsUnavailable,
        prefillFailed,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Kind kind, std::string message);

    // One factory per kind.

    static WhisperError tokenizerUnavailable(std::string message);
    static WhisperError modelsUnavailable(std::string message);
    static WhisperError prefillFailed(std::string message);
    static WhisperError audioProcessingFailed(std::string message);
    static WhisperError decodingLogitsFailed(std::string message);
    static WhisperError segmentingFailed(std::string message);
    static WhisperError loadAudioFailed(std::string message);
    static WhisperError prepareDecoderInputsFailed(std::string message);
    static WhisperError transcriptionFailed(std::string message);
    static WhisperError decodingFailed(std::string message);
    static WhisperError microphoneUnavailable(std::string message);
    static WhisperError initializationError(std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // Logs the message at error level, then returns it unchanged: each read logs once more.
    std::string errorDescription() const;

    // Same kind and canonically equivalent messages (NFC against NFD compares equal).
    friend bool operator==(const WhisperError& lhs, const WhisperError& rhs);

private:
    Kind kind_;
    std::string message_;
};

template <>
inline constexpr std::array<WhisperError::Kind, 12> allCases<WhisperError::Kind>{
    WhisperError::Kind::tokenizerUnavailable,  WhisperError::Kind::modelsUnavailable,
    WhisperError::Kind::prefillFailed,         WhisperError::Kind::audioProcessingFailed,
    WhisperError::Kind::decodingLogitsFailed,  WhisperError::Kind::segmentingFailed,
    WhisperError::Kind::loadAudioFailed,       WhisperError::Kind::prepareDecoderInputsFailed,
    WhisperError::Kind::transcriptionFailed,   WhisperError::Kind::decodingFailed,
    WhisperError::Kind::microphoneUnavailable, WhisperError::Kind::initializationError};

// The case name, e.g. "loadAudioFailed".
std::string_view description(WhisperError::Kind kind);

}  // namespace sonara
