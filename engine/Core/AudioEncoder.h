#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// The encoder's output, the decoder's "encoder_output_embeds".
using AudioEncoderOutputType = platform::ml::MultiArray;

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;

    virtual std::optional<std::int64_t> embedSize() const = 0;
    // Blocks until the encoder has run; throws CancellationError when `stop` was requested first.
    virtual std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                                 std::stop_token stop = {}) = 0;
};

// Runs the "AudioEncoder" model on the mel features. Dimensions are read from the loaded model's
// description at every access; the arrays pass through uncopied.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;

    MLModel model() const override { return model_.get(); }
    void setModel(MLModel model) override { model_.set(std::move(model)); }

    // Dimension 1 of the output "encoder_output_embeds" (the encoder width).
    std::optional<std::int64_t> embedSize() const override;
    // Dimension 3 of the output "encoder_output_embeds".
    std::optional<std::int64_t> sequenceLength() const;
    // Dimension 1 of the input "melspectrogram_features" (the mel bands it takes).
    std::optional<std::int64_t> melCount() const;

    // Throws WhisperError::modelsUnavailable without a model, CancellationError when stopped, and the
    // runtime's prediction error unchanged; nothing when the model gives no "encoder_output_embeds".
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         std::stop_token stop = {}) override;

private:
    ModelSlot model_;
};

}  // namespace sonara
