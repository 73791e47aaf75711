#pragma once

#include <cstdint>
#include <vector>

namespace sonara {

// A stretch of a long recording that is transcribed on its own; its results are moved back onto
// the recording's time line by `seekOffsetIndex`.
struct AudioChunk {
    // Index, in the whole recording, of the chunk's first sample.
    std::int64_t seekOffsetIndex = 0;
    // The chunk's 16 kHz mono samples.
    std::vector<float> audioSamples;

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

}  // namespace sonara
