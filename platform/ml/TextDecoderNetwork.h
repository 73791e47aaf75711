#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/ml/Attention.h"
#include "platform/ml/CrossAttentionMemo.h"
#include "platform/ml/DecoderBlock.h"
#include "platform/ml/LayerNorm.h"
#include "platform/ml/ModelConfig.h"
#include "platform/ml/Network.h"
#include "platform/ml/SafeTensors.h"
#include "platform/ml/TextDecoderStep.h"
#include "platform/ml/WeightMatrix.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {

// One step of Whisper's text decoder with the key-value cache held by the caller, on the features
// TextDecoderStep names: the update mask is one-hot at the column this step's key and value stand in
// for, the padding mask is added to the scores (-10000 closes a column), and the alignment output, when
// the folder declares it, holds the mean cross-attention weights of the alignment heads (the model's
// "alignment_heads"; by default every head of the upper half of the layers).
// Token and position embeddings, n_text_layer blocks, a final LayerNorm and logits through the token
// embedding. Cross-attention keys and values are memoised per encoder output.
class TextDecoderNetwork final : public Network {
public:
    static constexpr const char* kind = "TextDecoder";
    static constexpr const char* alignmentOutput = TextDecoderStep::alignmentWeights;
    // Encoder outputs whose cross-attention caches are kept.
    static constexpr std::size_t memoCapacity = 4;

    struct Dimensions {
        std::int64_t vocabulary;  // n_vocab
        std::int64_t positions;   // n_text_ctx: cache columns and position table
        std::int64_t width;       // n_text_state
        std::int64_t heads;       // n_text_head
        std::int64_t layers;      // n_text_layer
        std::int64_t frames;      // n_audio_ctx

        static Dimensions read(const ModelConfig& config, const std::filesystem::path& file);
        void writeTo(ModelConfig& config) const;
    };

    TextDecoderNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                       const std::shared_ptr<const SafeTensors>& weights);

    static ModelDescription descriptionFor(const Dimensions& dimensions, bool withAlignment);
    // Every head of layers n_text_layer / 2 and up.
    static std::vector<std::array<std::int64_t, 2>> defaultAlignmentHeads(const Dimensions& dimensions);

    const Dimensions& dimensions() const { return dimensions_; }
    const std::vector<std::array<std::int64_t, 2>>& alignmentHeads() const { return alignmentHeads_; }
    const CrossAttentionMemo& memo() const { return memo_; }

    ModelDescription description() const override { return descriptionFor(dimensions_, withAlignment_); }
    // Throws PredictionError for a token outside the vocabulary, a position outside the position table
    // or an update mask that is not one-hot.
    FeatureProvider predict(const FeatureProvider& inputs) const override;

private:
    struct Workspace {
        explicit Workspace(const Dimensions& d);
        std::vector<float> x;
        std::vector<float> logits;
        std::vector<float> alignment;
        attention::CacheColumns columns;
        DecoderBlock::Scratch block;
    };
    struct Step {
        std::int32_t token;
        std::int32_t position;
        std::size_t updateColumn;
    };

    Step readStep(const FeatureProvider& inputs) const;
    CrossAttentionCache crossAttention(const MultiArray& encoderOutput) const;

    Dimensions dimensions_;
    bool withAlignment_;
    std::vector<std::array<std::int64_t, 2>> alignmentHeads_;
    WeightMatrix tokens_;     // vocabulary x width, also the output projection
    WeightMatrix positions_;  // positions x width
    std::vector<DecoderBlock> blocks_;
    LayerNorm finalNorm_;
    mutable CrossAttentionMemo memo_{memoCapacity};
    WorkspacePool<Workspace> workspaces_;
};

}  // namespace platform::ml
