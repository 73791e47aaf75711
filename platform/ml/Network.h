#pragma once

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelDescription.h"

namespace platform::ml {

// A network built from a model folder's weights. It owns its scratch space and is safe to call from
// several threads at once; each call returns freshly allocated outputs.
class Network {
public:
    virtual ~Network() = default;

    // The inputs it reads and the outputs it writes; a model folder must declare exactly these.
    virtual ModelDescription description() const = 0;

    // The inputs have been checked against description() by the caller.
    virtual FeatureProvider predict(const FeatureProvider& inputs) const = 0;
};

}  // namespace platform::ml
