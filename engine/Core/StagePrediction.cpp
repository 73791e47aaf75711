/*
 * Blocks the calling thread for one prediction, turning the asynchronous runtime call into a plain
 * return value or an exception that leaves after the interval has ended.
 */
#include "engine/Core/StagePrediction.h"

#include "engine/Core/CancellationError.h"
#include "engine/Utilities/WhisperError.h"
#include "support/AsyncPrediction.h"

namespace sonara {

std::optional<platform::ml::MultiArray> predictStage(const MLModel& model, const platform::ml::FeatureProvider& input,
                                                     std::string_view output, std::string_view signpostName,
                                                     Signposter& signposter, const std::stop_token& stop) {
    if (!model) throw WhisperError::modelsUnavailable("Models are unavailable");
    checkCancellation(stop);
    auto interval = Logging::beginSignpost(signpostName, signposter);
    platform::ml::FeatureProvider outputs;
    try {
        // The stop token is read once, above, so a stop requested during this wait does not cut it
        // short.
        outputs = ferrox::asyncPrediction(model, input).get();
    } catch (...) {
        // Without this call a throwing prediction would leave the interval open.
        Logging::endSignpost(signpostName, interval, signposter);
        throw;
    }
    Logging::endSignpost(signpostName, interval, signposter);
    const auto* value = outputs.featureValue(output);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace sonara
