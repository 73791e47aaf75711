/*
 * Runs the mel model on one window of audio and answers questions about its dimensions, looking
 * each up by feature name in the model held at the time of the call.
 */
#include "engine/Core/FeatureExtractor.h"

#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Core/StagePrediction.h"
#include "support/ModelFiles.h"

namespace sonara {

std::optional<std::int64_t> FeatureExtractor::melCount() const {
    return ferrox::ModelUtilities::getModelOutputDimension(model(), "melspectrogram_features", 1);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const {
    return ferrox::ModelUtilities::getModelInputDimension(model(), "audio", 0);
}

std::optional<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                              std::stop_token stop) {
    const MelSpectrogramInput input(audio);
    // The output name must stay the same as in melCount(), so that the count reported there
    // describes the array returned here.
    return predictStage(model(), input.featureProvider(), "melspectrogram_features", "ExtractAudioFeatures",
                        Logging::FeatureExtractor::signposter(), stop);
}

}  // namespace sonara
