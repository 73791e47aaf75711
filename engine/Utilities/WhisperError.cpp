/*
 * Builds the engine's errors, compares them and names their kinds. A factory pairs its kind with
 * the caller's message; equality then looks at both, treating different Unicode encodings of the
 * same text as equal. Reading errorDescription has a side effect, a log entry, whereas the message
 * accessor and what() have none. A new kind needs an entry in the enum, the factory declarations,
 * allCases, the factory list here and the switch in description.
 */
#include "engine/Utilities/WhisperError.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <utility>

#include "engine/Utilities/Logging.h"

namespace sonara {
namespace {

// The canonical composition of a message; text ICU cannot normalise is compared as it is.
icu::UnicodeString composed(const std::string& text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The instance is a shared one owned by ICU and must not be deleted.
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return unicode;
    auto normal = nfc->normalize(unicode, status);
    return U_SUCCESS(status) ? normal : unicode;
}

}  // namespace

// The base class is initialised first and copies the message; only then is the parameter moved
// into message_.
WhisperError::WhisperError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

// The macro argument serves as both factory and enumerator name, so the two must be spelled alike.
#define SONARA_WHISPER_ERROR_FACTORY(name) \
    WhisperError WhisperError::name(std::string message) { return WhisperError(Kind::name, std::move(message)); }

SONARA_WHISPER_ERROR_FACTORY(tokenizerUnavailable)
SONARA_WHISPER_ERROR_FACTORY(modelsUnavailable)
SONARA_WHISPER_ERROR_FACTORY(prefillFailed)
SONARA_WHISPER_ERROR_FACTORY(audioProcessingFailed)
SONARA_WHISPER_ERROR_FACTORY(decodingLogitsFailed)
SONARA_WHISPER_ERROR_FACTORY(segmentingFailed)
SONARA_WHISPER_ERROR_FACTORY(loadAudioFailed)
SONARA_WHISPER_ERROR_FACTORY(prepareDecoderInputsFailed)
SONARA_WHISPER_ERROR_FACTORY(transcriptionFailed)
SONARA_WHISPER_ERROR_FACTORY(decodingFailed)
SONARA_WHISPER_ERROR_FACTORY(microphoneUnavailable)
SONARA_WHISPER_ERROR_FACTORY(initializationError)

#undef SONARA_WHISPER_ERROR_FACTORY

std::string WhisperError::errorDescription() const {
    Logging::error(message_);
    return message_;
}

bool operator==(const WhisperError& lhs, const WhisperError& rhs) {
    if (lhs.kind_ != rhs.kind_) return false;
    // Identical bytes settle the common case without ICU. Otherwise "é" as one code point and as
    // "e" plus a combining accent both compose to the same text.
    return lhs.message_ == rhs.message_ || composed(lhs.message_) == composed(rhs.message_);
}

std::string_view description(WhisperError::Kind kind) {
    switch (kind) {
        case WhisperError::Kind::tokenizerUnavailable: return "tokenizerUnavailable";
        case WhisperError::Kind::modelsUnavailable: return "modelsUnavailable";
        case WhisperError::Kind::prefillFailed: return "prefillFailed";
        case WhisperError::Kind::audioProcessingFailed: return "audioProcessingFailed";
        case WhisperError::Kind::decodingLogitsFailed: return "decodingLogitsFailed";
        case WhisperError::Kind::segmentingFailed: return "segmentingFailed";
        case WhisperError::Kind::loadAudioFailed: return "loadAudioFailed";
        case WhisperError::Kind::prepareDecoderInputsFailed: return "prepareDecoderInputsFailed";
        case WhisperError::Kind::transcriptionFailed: return "transcriptionFailed";
        case WhisperError::Kind::decodingFailed: return "decodingFailed";
        case WhisperError::Kind::microphoneUnavailable: return "microphoneUnavailable";
        case WhisperError::Kind::initializationError: return "initializationError";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. Leaving
    // out a default case lets compilers warn about an unhandled kind.
    return "unknown";
}

}  // namespace sonara
