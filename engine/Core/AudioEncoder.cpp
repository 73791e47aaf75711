/*
 * Runs the encoder stage: mel features are wrapped as model input, predictStage makes the blocking
 * prediction, and the array under the output name is handed back. The dimension queries use the
 * same feature names, so a model with other names must be matched here in each place.
 */
#include "engine/Core/AudioEncoder.h"

#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Core/StagePrediction.h"
#include "support/ModelFiles.h"

namespace sonara {

std::optional<std::int64_t> AudioEncoder::embedSize() const {
    return ferrox::ModelUtilities::getModelOutputDimension(model(), "encoder_output_embeds", 1);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
    return ferrox::ModelUtilities::getModelOutputDimension(model(), "encoder_output_embeds", 3);
}

std::optional<std::int64_t> AudioEncoder::melCount() const {
    return ferrox::ModelUtilities::getModelInputDimension(model(), "melspectrogram_features", 1);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features,
                                                                   std::stop_token stop) {
    // A named local keeps the wrapped features alive until the prediction returns.
    const AudioEncoderInput input(features);
    return predictStage(model(), input.featureProvider(), "encoder_output_embeds", "EncodeAudio",
                        Logging::AudioEncoding::signposter(), stop);
}

}  // namespace sonara
