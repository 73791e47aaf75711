#pragma once

namespace platform::ml {

// The features of one text decoder step under the names a model's description gives them: the network
// that runs the step, the engine's decoder records and the tools' decoder state all name them from
// here. E = n_text_layer * n_text_state, S = n_text_ctx, W = n_audio_ctx, d = n_text_state.
struct TextDecoderStep {
    static constexpr const char* inputIds = "input_ids";                    // int32 [1]: the token
    static constexpr const char* cacheLength = "cache_length";              // int32 [1]: its position
    static constexpr const char* keyCache = "key_cache";                    // float16 [1, E, 1, S]
    static constexpr const char* valueCache = "value_cache";                // float16 [1, E, 1, S]
    static constexpr const char* updateMask = "kv_cache_update_mask";       // int32 [1, S], one-hot
    static constexpr const char* encoderOutput = "encoder_output_embeds";   // float16 [1, d, 1, W]
    static constexpr const char* paddingMask = "decoder_key_padding_mask";  // float16 [1, S]

    static constexpr const char* logits = "logits";                          // float16 [1, 1, V]
    static constexpr const char* keyCacheUpdates = "key_cache_updates";      // float16 [1, E, 1, 1]
    static constexpr const char* valueCacheUpdates = "value_cache_updates";  // float16 [1, E, 1, 1]
    // Only from models that declare it: float16 [1, W].
    static constexpr const char* alignmentWeights = "alignment_heads_weights";
};

}  // namespace platform::ml
