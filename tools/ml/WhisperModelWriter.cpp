/*
 * Builds the parts of a Whisper model folder from a set of sizes. The test path fills one weights
 * writer for the encoder and one for the decoder with seeded random tensors, then hands both to
 * writeWhisperModels, which also accepts weights from elsewhere. That function writes the mel,
 * encoder and decoder models first, because the optional prefill table is computed by loading and
 * running those three. The add helpers share a random stream through RandomWeights, so the order
 * of their calls is part of what a seed means.
 */
#include "tools/ml/WhisperModelWriter.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/ml/AudioEncoderNetwork.h"
#include "platform/ml/Model.h"
#include "platform/ml/TextDecoderNetwork.h"
#include "tools/ml/ContextPrefillWriter.h"
#include "tools/ml/RandomWeights.h"
#include "tools/ml/TestModelGenerator.h"

namespace tools::ml {

using platform::ml::AudioEncoderNetwork;
using platform::ml::TextDecoderNetwork;

namespace {

// The sizes are passed by position, so their order has to follow the declaration of Dimensions.
AudioEncoderNetwork::Dimensions encoderDimensions(const WhisperDimensions& d) {
    return {d.nMels, d.nAudioCtx, d.nAudioState, d.nAudioHead, d.nAudioLayer};
}

// The decoder also needs the audio context length, because its cross-attention reads the encoder's
// output.
TextDecoderNetwork::Dimensions decoderDimensions(const WhisperDimensions& d) {
    return {d.nVocab, d.nTextCtx, d.nTextState, d.nTextHead, d.nTextLayer, d.nAudioCtx};
}

// Used as the deviation of weights that sum n inputs: it keeps the spread of the sum near that of
// one input, whatever the width. For n = 384 it is about 0.051.
float inverseRoot(std::int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// The scale is drawn around 1 and the bias around 0, so a normalised input passes through nearly
// unchanged.
void addLayerNorm(RandomWeights& weights, const std::string& prefix, std::int64_t width) {
    weights.add(prefix + ".weight", {width}, 0.1f, 1.0f);
    weights.add(prefix + ".bias", {width}, 0.1f);
}

// The weight has one row per output, but its deviation depends on the number of inputs, as those
// are what each output sums.
void addLinear(RandomWeights& weights, const std::string& prefix, std::int64_t in, std::int64_t out, bool bias = true) {
    weights.add(prefix + ".weight", {out, in}, inverseRoot(in));
    if (bias) weights.add(prefix + ".bias", {out}, 0.1f);
}

void addAttention(RandomWeights& weights, const std::string& prefix, std::int64_t width) {
    addLinear(weights, prefix + ".q_proj", width, width);
    // Whisper's key projection has no bias, so no such tensor is written.
    addLinear(weights, prefix + ".k_proj", width, width, false);
    addLinear(weights, prefix + ".v_proj", width, width);
    addLinear(weights, prefix + ".out_proj", width, width);
}

// Despite its name, final_layer_norm belongs to each layer and normalises the input of this block.
// The block widens to four times the width and back, for example 384 to 1536 to 384.
void addMlp(RandomWeights& weights, const std::string& prefix, std::int64_t width) {
    addLayerNorm(weights, prefix + ".final_layer_norm", width);
    addLinear(weights, prefix + ".fc1", width, 4 * width);
    addLinear(weights, prefix + ".fc2", 4 * width, width);
}

// Moving, adding or removing a random tensor here shifts the draws of those after it, and so
// changes their values for the same seed.
void addEncoder(RandomWeights& weights, const WhisperDimensions& d) {
    const std::int64_t width = d.nAudioState;
    // The shape is outputs, inputs, kernel size. Each output sums 3 * nMels values, so 80 bands
    // give a deviation of 1 / sqrt(240), about 0.065.
    weights.add("model.encoder.conv1.weight", {width, d.nMels, 3}, inverseRoot(3 * d.nMels));
    weights.add("model.encoder.conv1.bias", {width}, 0.1f);
    weights.add("model.encoder.conv2.weight", {width, width, 3}, inverseRoot(3 * width));
    weights.add("model.encoder.conv2.bias", {width}, 0.1f);
    // The position table is computed, not random, and is stored as float32 even when the other
    // weights are float16.
    weights.addValues("model.encoder.embed_positions.weight", {d.nAudioCtx, width}, sinusoids(d.nAudioCtx, width),
                      platform::ml::DataType::float32);
    for (std::int64_t layer = 0; layer < d.nAudioLayer; ++layer) {
        const std::string prefix = "model.encoder.layers." + std::to_string(layer);
        addLayerNorm(weights, prefix + ".self_attn_layer_norm", width);
        addAttention(weights, prefix + ".self_attn", width);
        addMlp(weights, prefix, width);
    }
    addLayerNorm(weights, "model.encoder.layer_norm", width);
}

// Cross-attention is given the text width for its keys and values too, although they come from the
// encoder. The weights therefore fit only when nAudioState equals nTextState, as in the named
// sizes.
void addDecoder(RandomWeights& weights, const WhisperDimensions& d) {
    const std::int64_t width = d.nTextState;
    weights.add("model.decoder.embed_tokens.weight", {d.nVocab, width}, 2.0f * inverseRoot(width));
    weights.add("model.decoder.embed_positions.weight", {d.nTextCtx, width}, inverseRoot(width));
    for (std::int64_t layer = 0; layer < d.nTextLayer; ++layer) {
        const std::string prefix = "model.decoder.layers." + std::to_string(layer);
        addLayerNorm(weights, prefix + ".self_attn_layer_norm", width);
        addAttention(weights, prefix + ".self_attn", width);
        addLayerNorm(weights, prefix + ".encoder_attn_layer_norm", width);
        addAttention(weights, prefix + ".encoder_attn", width);
        addMlp(weights, prefix, width);
    }
    addLayerNorm(weights, "model.decoder.layer_norm", width);
}

}  // namespace

platform::ml::ModelConfig audioEncoderConfig(const WhisperDimensions& dimensions) {
    platform::ml::ModelConfig config;
    config.kind = AudioEncoderNetwork::kind;
    encoderDimensions(dimensions).writeTo(config);
    config.description = AudioEncoderNetwork::descriptionFor(encoderDimensions(dimensions));
    return config;
}

// The alignment output changes the model's description, while the alignment heads go into the
// config as given, unset included.
platform::ml::ModelConfig textDecoderConfig(const WhisperDimensions& dimensions, const TextDecoderOptions& options) {
    platform::ml::ModelConfig config;
    config.kind = TextDecoderNetwork::kind;
    decoderDimensions(dimensions).writeTo(config);
    config.description = TextDecoderNetwork::descriptionFor(decoderDimensions(dimensions), options.alignmentOutput);
    config.alignmentHeads = options.alignmentHeads;
    return config;
}

WhisperModelPaths writeWhisperModels(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                                     const platform::ml::SafeTensorsWriter& encoderWeights,
                                     const platform::ml::SafeTensorsWriter& decoderWeights,
                                     const std::optional<WhisperPromptTokens>& tokens,
                                     const TextDecoderOptions& options, Form form) {
    using platform::ml::ModelFolderWriter;
    WhisperModelPaths paths;
    paths.melSpectrogram = writeMelSpectrogramModel(folder, dimensions.nMels, form);
    paths.audioEncoder = ModelFolderWriter::write(folder, AudioEncoderNetwork::kind, form,
                                                  audioEncoderConfig(dimensions), encoderWeights);
    paths.textDecoder = ModelFolderWriter::write(folder, TextDecoderNetwork::kind, form,
                                                 textDecoderConfig(dimensions, options), decoderWeights);
    // Without tokens the prefill path stays empty, which tells the caller that no such model was
    // written.
    if (!tokens) return paths;
    // The models are loaded back from the folder just written, so this has to follow the three
    // writes above.
    const auto mel = platform::ml::Model::load(paths.melSpectrogram);
    const auto encoder = platform::ml::Model::load(paths.audioEncoder);
    const auto decoder = platform::ml::Model::load(paths.textDecoder);
    paths.textDecoderContextPrefill = writeContextPrefillModel(folder, form, *mel, *encoder, *decoder, *tokens);
    return paths;
}

WhisperModelPaths writeWhisperTestModels(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                                         const TestModelOptions& options) {
    // Checked before any weights are made, so an unknown vocabulary fails without leaving files
    // behind. It applies even when the prefill table is switched off.
    const auto tokens = WhisperPromptTokens::standard(dimensions.nVocab);
    if (!tokens)
        throw std::invalid_argument("no Whisper prompt tokens for a vocabulary of " +
                                    std::to_string(dimensions.nVocab));
    platform::ml::SafeTensorsWriter encoderWeights, decoderWeights;
    RandomWeights encoderRandom(encoderWeights, options.seed, options.weightType);
    addEncoder(encoderRandom, dimensions);
    // The decoder has its own generator with the next seed. Its values thus do not depend on how
    // many the encoder drew, and they do not repeat the encoder's stream.
    RandomWeights decoderRandom(decoderWeights, options.seed + 1, options.weightType);
    addDecoder(decoderRandom, dimensions);
    encoderWeights.setMetadata("generator", "parlo-test-models");
    decoderWeights.setMetadata("generator", "parlo-test-models");
    return writeWhisperModels(folder, dimensions, encoderWeights, decoderWeights,
                              options.contextPrefill ? tokens : std::nullopt, options.decoder, options.form);
}

}  // namespace tools::ml
