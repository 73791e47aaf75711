#pragma once

#include <filesystem>

#include "platform/ml/Model.h"
#include "platform/ml/ModelFolderWriter.h"
#include "tools/ml/WhisperDimensions.h"

namespace tools::ml {

// Writes <folder>/TextDecoderContextPrefill: for both tasks and every language of `tokens`, the key and
// value columns the decoder computes for the prompt's first positions. The prefill sees no audio, so the
// decoder attends to the encoder output of 30 seconds of silence. Returns the model's path.
std::filesystem::path writeContextPrefillModel(const std::filesystem::path& folder,
                                               platform::ml::ModelFolderWriter::Form form,
                                               const platform::ml::Model& melSpectrogram,
                                               const platform::ml::Model& audioEncoder,
                                               const platform::ml::Model& textDecoder,
                                               const WhisperPromptTokens& tokens);

}  // namespace tools::ml
