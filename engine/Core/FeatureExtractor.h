#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// The mel stage's output; only a multi-array is one, so the type states what the models check.
using FeatureExtractorOutputType = platform::ml::MultiArray;

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;

    virtual std::optional<std::int64_t> melCount() const = 0;
    virtual std::optional<std::int64_t> windowSamples() const = 0;
    // Blocks until the mel model has run; throws CancellationError when `stop` was requested first.
    virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                        std::stop_token stop = {}) = 0;
};

// Runs the "MelSpectrogram" model on one padded window. Dimensions are read from the loaded model's
// description at every access; the arrays pass through uncopied.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;

    MLModel model() const override { return model_.get(); }
    void setModel(MLModel model) override { model_.set(std::move(model)); }

    // Dimension 1 of the output "melspectrogram_features"; nothing without a model or that shape.
    std::optional<std::int64_t> melCount() const override;
    // Dimension 0 of the input "audio": the samples of one window.
    std::optional<std::int64_t> windowSamples() const override;

    // Throws WhisperError::modelsUnavailable without a model, CancellationError when stopped, and the
    // runtime's prediction error unchanged; nothing when the model gives no "melspectrogram_features".
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                std::stop_token stop = {}) override;

private:
    ModelSlot model_;
};

}  // namespace sonara
