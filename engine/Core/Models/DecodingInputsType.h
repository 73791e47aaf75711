#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace sonara {

// How the text decoder and the transcription task reach a window's decoder inputs. The accessors
// hand out references, so one call reads, replaces or changes a field in place.
class DecodingInputsType {
public:
    virtual ~DecodingInputsType() = default;

    virtual std::vector<std::int64_t>& initialPrompt() = 0;
    virtual const std::vector<std::int64_t>& initialPrompt() const = 0;
    virtual platform::ml::MultiArray& inputIds() = 0;
    virtual const platform::ml::MultiArray& inputIds() const = 0;
    virtual platform::ml::MultiArray& cacheLength() = 0;
    virtual const platform::ml::MultiArray& cacheLength() const = 0;

    // Returns the inputs to the prefilled state before the next window or retry.
    virtual void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) = 0;

protected:
    DecodingInputsType() = default;
    DecodingInputsType(const DecodingInputsType&) = default;
    DecodingInputsType& operator=(const DecodingInputsType&) = default;
};

}  // namespace sonara
