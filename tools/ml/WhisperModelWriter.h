#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelConfig.h"
#include "platform/ml/ModelFolderWriter.h"
#include "tools/ml/WhisperDimensions.h"

namespace tools::ml {

using Form = platform::ml::ModelFolderWriter::Form;

// The four models of a Whisper model folder.
struct WhisperModelPaths {
    std::filesystem::path melSpectrogram;
    std::filesystem::path audioEncoder;
    std::filesystem::path textDecoder;
    std::filesystem::path textDecoderContextPrefill;
};

struct TextDecoderOptions {
    // Declare "alignment_heads_weights".
    bool alignmentOutput = true;
    // Written to model.json when given; the runtime's default otherwise.
    std::optional<std::vector<std::array<std::int64_t, 2>>> alignmentHeads;
};

// The model descriptions of the encoder and decoder for a size.
platform::ml::ModelConfig audioEncoderConfig(const WhisperDimensions& dimensions);
platform::ml::ModelConfig textDecoderConfig(const WhisperDimensions& dimensions, const TextDecoderOptions& options);

// Writes MelSpectrogram (the Slaney filterbank), AudioEncoder and TextDecoder from the weights given,
// then, when prompt tokens are given, computes TextDecoderContextPrefill with those models. Tensors carry
// the checkpoint names ("model.encoder.conv1.weight", "model.decoder.layers.0.fc1.bias", ...).
WhisperModelPaths writeWhisperModels(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                                     const platform::ml::SafeTensorsWriter& encoderWeights,
                                     const platform::ml::SafeTensorsWriter& decoderWeights,
                                     const std::optional<WhisperPromptTokens>& tokens,
                                     const TextDecoderOptions& options, Form form = Form::compiled);

struct TestModelOptions {
    std::uint64_t seed = 1;
    platform::ml::DataType weightType = platform::ml::DataType::float16;
    TextDecoderOptions decoder;
    Form form = Form::compiled;
    // Benchmarks of the encoder and decoder can do without the prefill table.
    bool contextPrefill = true;
};

// A Whisper model folder of any size with seeded random weights. The vocabulary must be one of Whisper's
// three (its prompt tokens fix the prefill table). Throws std::invalid_argument for another one, and
// std::runtime_error when the files cannot be written.
WhisperModelPaths writeWhisperTestModels(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                                         const TestModelOptions& options = {});

}  // namespace tools::ml
