#pragma once

#include <optional>

#include "platform/ml/MultiArray.h"

namespace sonara {

// The caches a cache prefill, a decoder step or a finished window hands back. The arrays are handles
// shared with whoever produced them.
struct DecodingCache {
    std::optional<platform::ml::MultiArray> keyCache{};
    std::optional<platform::ml::MultiArray> valueCache{};
    std::optional<platform::ml::MultiArray> alignmentWeights{};
};

}  // namespace sonara
