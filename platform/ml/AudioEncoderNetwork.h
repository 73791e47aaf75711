#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/ml/Conv1d.h"
#include "platform/ml/EncoderBlock.h"
#include "platform/ml/LayerNorm.h"
#include "platform/ml/ModelConfig.h"
#include "platform/ml/Network.h"
#include "platform/ml/SafeTensors.h"
#include "platform/ml/WeightMatrix.h"

namespace platform::ml {

// Whisper's audio encoder: "melspectrogram_features" float16 [1, n_mels, 1, 2 n_audio_ctx] to
// "encoder_output_embeds" float16 [1, d, 1, n_audio_ctx], both channel-major. conv1 (width 3, padding 1)
// and GELU, conv2 (width 3, stride 2, padding 1) and GELU, plus the position table, then n_audio_layer
// blocks and a final LayerNorm. Weights carry the checkpoint names ("model.encoder.conv1.weight", ...).
class AudioEncoderNetwork final : public Network {
public:
    static constexpr const char* kind = "AudioEncoder";
    static constexpr const char* inputName = "melspectrogram_features";
    static constexpr const char* outputName = "encoder_output_embeds";

    struct Dimensions {
        std::int64_t melCount;  // n_mels
        std::int64_t frames;    // n_audio_ctx: encoder positions; the input has twice as many
        std::int64_t width;     // n_audio_state
        std::int64_t heads;     // n_audio_head
        std::int64_t layers;    // n_audio_layer

        // Throws ModelLoadError naming `file` when one is missing or the heads do not divide the width.
        static Dimensions read(const ModelConfig& config, const std::filesystem::path& file);
        void writeTo(ModelConfig& config) const;
    };

    AudioEncoderNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                        const std::shared_ptr<const SafeTensors>& weights);

    static ModelDescription descriptionFor(const Dimensions& dimensions);

    const Dimensions& dimensions() const { return dimensions_; }
    ModelDescription description() const override { return descriptionFor(dimensions_); }
    FeatureProvider predict(const FeatureProvider& inputs) const override;

private:
    // Floats of the scratch one prediction takes: the residual stream and its normalised form, then
    // either the convolutions' inputs (a row of zeros on either side) and packed weights, or a block's
    // working values.
    std::size_t scratchFloats() const;
    // Channel-major halves to time-major floats.
    void readFeatures(const MultiArray& input, float* features) const;
    void writeOutput(const float* normed, MultiArray& output) const;

    Dimensions dimensions_;
    Conv1d conv1_;
    Conv1d conv2_;
    WeightMatrix positions_;  // frames x width
    std::vector<EncoderBlock> blocks_;
    LayerNorm finalNorm_;
};

}  // namespace platform::ml
