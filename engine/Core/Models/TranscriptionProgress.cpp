/*
 * Turns a transcription state into fixed display text, which the stream operator reuses.
 */
#include "engine/Core/Models/TranscriptionProgress.h"

namespace sonara {

std::string_view description(TranscriptionState state) {
    switch (state) {
        case TranscriptionState::convertingAudio: return "Converting Audio";
        case TranscriptionState::transcribing: return "Transcribing";
        case TranscriptionState::finished: return "Finished";
    }
    // Reached by a value cast from outside the enumerators; the switch has no default.
    return "Unknown";
}

std::ostream& operator<<(std::ostream& out, TranscriptionState state) { return out << description(state); }

}  // namespace sonara
