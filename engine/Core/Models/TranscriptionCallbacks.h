#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "engine/Core/Models/TranscriptionProgress.h"
#include "engine/Core/Models/TranscriptionSegment.h"

namespace sonara {

// Hears the decoder's progress; answering false asks it to stop the current window early, none or true
// let it go on. May be called off the decoding thread and after the window has ended.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// Told the finished segments of each decoded window, between windows.
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

// Told the coarse state of a file transcription.
using TranscriptionStateCallback = std::function<void(TranscriptionState)>;

}  // namespace sonara
