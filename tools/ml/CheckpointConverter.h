#pragma once

#include <filesystem>

#include "tools/ml/WhisperModelWriter.h"

namespace tools::ml {

// Converts a public Whisper checkpoint folder in Hugging Face layout into our model folder set:
//   config.json             sizes (num_mel_bins, d_model, encoder_layers, vocab_size, ...)
//   generation_config.json  alignment_heads, lang_to_id, task_to_id, decoder_start_token_id,
//                           is_multilingual
//   model.safetensors       the weights, 16- or 32-bit floats, kept as they are
// The encoder and decoder tensors go to AudioEncoder and TextDecoder under their checkpoint names; the
// mel filterbank is made for num_mel_bins, and the prefill table is computed from the converted models.
// Throws std::runtime_error (or ModelLoadError for the weights) naming the file and what is wrong.
WhisperModelPaths convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& out,
                                    Form form = Form::compiled);

}  // namespace tools::ml
