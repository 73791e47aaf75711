#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Core/Models/TranscriptionTimings.h"
#include "engine/Utilities/AllCases.h"

namespace sonara {

// What the text decoder reports to a progress callback while it decodes a window.
struct TranscriptionProgress {
    TranscriptionTimings timings{};
    std::string text{};
    std::vector<std::int64_t> tokens{};
    std::optional<float> temperature{};
    std::optional<float> avgLogprob{};
    std::optional<float> compressionRatio{};
    std::int64_t windowId = 0;
};

// The coarse state the engine reports to its state callback.
enum class TranscriptionState { convertingAudio, transcribing, finished };

template <>
inline constexpr std::array<TranscriptionState, 3> allCases<TranscriptionState>{TranscriptionState::convertingAudio,
                                                                                TranscriptionState::transcribing,
                                                                                TranscriptionState::finished};

// "Converting Audio", "Transcribing" or "Finished".
std::string_view description(TranscriptionState state);
std::ostream& operator<<(std::ostream& out, TranscriptionState state);

}  // namespace sonara
