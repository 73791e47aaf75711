/*
 * Runs a mel spectrogram through two convolutions, a position table and a stack of encoder blocks
 * to the embeddings. predict() keeps its large working values in one buffer from a shared pool,
 * cut into the residual stream, its normalised form and a work area that the convolutions use
 * first and the blocks then overwrite. scratchFloats() must agree with the way predict() cuts that
 * buffer. Input and output are channel-major halves, while the steps between work on time-major
 * floats.
 */
#include "platform/ml/AudioEncoderNetwork.h"

#include <algorithm>
#include <string>

#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {
namespace {

const WeightReader encoderWeights(const SafeTensors& file) { return WeightReader(file, "model.encoder"); }

}  // namespace

AudioEncoderNetwork::Dimensions AudioEncoderNetwork::Dimensions::read(const ModelConfig& config,
                                                                      const std::filesystem::path& file) {
    Dimensions d{config.dimension("n_mels", file), config.dimension("n_audio_ctx", file),
                 config.dimension("n_audio_state", file), config.dimension("n_audio_head", file),
                 config.dimension("n_audio_layer", file)};
    // Attention gives each head width / heads channels, so a remainder would belong to no head.
    if (d.width % d.heads != 0) {
        throw ModelLoadError(file.string() + ": n_audio_head " + std::to_string(d.heads) +
                             " does not divide n_audio_state " + std::to_string(d.width));
    }
    return d;
}

// Writes the five names that read() asks for, so a config filled here reads back to the same
// dimensions.
void AudioEncoderNetwork::Dimensions::writeTo(ModelConfig& config) const {
    config.dimensions["n_mels"] = melCount;
    config.dimensions["n_audio_ctx"] = frames;
    config.dimensions["n_audio_state"] = width;
    config.dimensions["n_audio_head"] = heads;
    config.dimensions["n_audio_layer"] = layers;
}

// Members are initialised in the order the class declares them: dimensions_ comes first because
// the other initialisers take their sizes from it.
AudioEncoderNetwork::AudioEncoderNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                                         const std::shared_ptr<const SafeTensors>& weights)
    : dimensions_(Dimensions::read(config, configFile)),
      conv1_(encoderWeights(*weights), "conv1", size(dimensions_.melCount), size(dimensions_.width), 1),
      conv2_(encoderWeights(*weights), "conv2", size(dimensions_.width), size(dimensions_.width), 2),
      positions_(encoderWeights(*weights).matrix("embed_positions.weight", {dimensions_.frames, dimensions_.width})),
      finalNorm_(encoderWeights(*weights), "layer_norm", size(dimensions_.width)) {
    for (std::int64_t layer = 0; layer < dimensions_.layers; ++layer) {
        blocks_.emplace_back(encoderWeights(*weights) / ("layers." + std::to_string(layer)), size(dimensions_.width),
                             size(dimensions_.heads));
    }
}

ModelDescription AudioEncoderNetwork::descriptionFor(const Dimensions& d) {
    return {{{inputName, DataType::float16, {1, d.melCount, 1, 2 * d.frames}}},
            {{outputName, DataType::float16, {1, d.width, 1, d.frames}}}};
}

std::size_t AudioEncoderNetwork::scratchFloats() const {
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    const std::size_t padded = 2 * frames + 2;  // the convolutions' input rows and a row of zeros on either side
    const std::size_t convolutions = padded * (size(dimensions_.melCount) + width) +
                                     std::max(conv1_.scratchSize(2 * frames), conv2_.scratchSize(2 * frames));
    const std::size_t block = EncoderBlock::workFloats(frames, width, size(dimensions_.heads),
                                                       ThreadPool::shared().slotCount());
    // The convolutions are done before the first block starts, so both share one area as large as
    // the bigger need.
    return frames * width + EncoderBlock::normedFloats(frames, width) + std::max(convolutions, block);
}

void AudioEncoderNetwork::readFeatures(const MultiArray& input, float* features) const {
    const std::size_t mels = size(dimensions_.melCount), length = 2 * size(dimensions_.frames);
    const Half* source = input.data<Half>().data();
    std::vector<float> row(length);
    for (std::size_t m = 0; m < mels; ++m) {
        halfToFloat({source + m * length, length}, row);
        // With 80 mels and 3000 input frames, mel 2 at frame 3 moves from index 6003 to 3 * 80 + 2
        // = 242.
        for (std::size_t t = 0; t < length; ++t) features[t * mels + m] = row[t];
    }
}

// Time-major floats to channel-major halves.
void AudioEncoderNetwork::writeOutput(const float* normed, MultiArray& output) const {
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    Half* target = output.mutableData<Half>().data();
    parallel::forRanges(ThreadPool::shared(), width, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        // Each range gathers into a row of its own and writes only its own channels of target.
        std::vector<float> row(frames);
        for (std::size_t c = begin; c < end; ++c) {
            for (std::size_t t = 0; t < frames; ++t) row[t] = normed[t * width + c];
            floatToHalf(row, {target + c * frames, frames});
        }
    });
}

FeatureProvider AudioEncoderNetwork::predict(const FeatureProvider& inputs) const {
    ThreadPool& pool = ThreadPool::shared();
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    const std::size_t mels = size(dimensions_.melCount), padded = 2 * frames + 2;
    auto scratch = sharedScratch().acquire();
    if (scratch->size() < scratchFloats()) scratch->resize(scratchFloats());
    float* x = scratch->data();
    float* normed = x + frames * width;
    float* work = normed + EncoderBlock::normedFloats(frames, width);

    // The convolutions read their inputs with a row of zeros on either side.
    float* features = work;
    float* conv1 = features + padded * mels;
    float* unfolded = conv1 + padded * width;
    // The buffer may hold values of an earlier prediction, so the zero rows are written each time;
    // the convolutions would otherwise take in stale values at both ends.
    std::fill_n(features, mels, 0.0f);
    std::fill_n(features + (padded - 1) * mels, mels, 0.0f);
    std::fill_n(conv1, width, 0.0f);
    std::fill_n(conv1 + (padded - 1) * width, width, 0.0f);
    readFeatures(*inputs.featureValue(inputName), features + mels);
    // The output starts one row in, between conv1's rows of zeros, so it serves as conv2's padded
    // input without a copy.
    conv1_.apply(pool, features, 2 * frames, unfolded, conv1 + width, kernels::Activation::gelu);
    // Stride 2 halves the length: 3000 rows give (3000 - 1) / 2 + 1 = 1500, the number of
    // positions x has room for.
    conv2_.apply(pool, conv1, 2 * frames, unfolded, x, kernels::Activation::gelu);
    parallel::forRanges(pool, frames, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        std::vector<float> position(width);
        for (std::size_t t = begin; t < end; ++t) {
            // The table stays in its stored form, and one row at a time is widened to floats and
            // added to x.
            positions_.widenRows(t, t + 1, position.data());
            kernels::add(position.data(), x + t * width, width);
        }
    });

    // The blocks take over work, which the convolutions no longer need, and pass the residual
    // stream on in x.
    for (const auto& block : blocks_) block.apply(pool, x, frames, normed, work);
    finalNorm_.apply(pool, x, frames, normed);

    MultiArray output({1, dimensions_.width, 1, dimensions_.frames}, DataType::float16);
    writeOutput(normed, output);
    FeatureProvider outputs;
    outputs.set(outputName, std::move(output));
    return outputs;
}

}  // namespace platform::ml
