#pragma once

#include <cstdint>

#include "platform/audio/PcmBuffer.h"

namespace sonara {

// Appends `frameCount` frames of `source` from `startingFrame` to the end of `destination`, every
// channel, keeping only what still fits its capacity. False, and nothing changed, when the formats
// differ, the source holds too few frames or either offers no sample data.
bool appendContents(platform::audio::PcmBuffer& destination, const platform::audio::PcmBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount);

}  // namespace sonara
