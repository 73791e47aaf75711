#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "engine/Core/Models/WhisperMLModel.h"
#include "engine/Utilities/Logging.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// One model run of a stage, in the stages' order of checks: no model is
// WhisperError::modelsUnavailable("Models are unavailable"), a stop request a CancellationError, then
// the prediction inside a signpost interval named `signpostName`. The runtime's error passes through
// unchanged once the interval has ended; a missing `output` gives nothing.
std::optional<platform::ml::MultiArray> predictStage(const MLModel& model, const platform::ml::FeatureProvider& input,
                                                     std::string_view output, std::string_view signpostName,
                                                     Signposter& signposter, const std::stop_token& stop);

}  // namespace sonara
