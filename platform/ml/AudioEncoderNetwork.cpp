#include "platform/ml/AudioEncoderNetwork.h"

#include <algorithm>
#include <string>

#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {
namespace {

const WeightReader encoderWeights(const SafeTensors& file) { return WeightReader(file, "model.encoder"); }

}  // namespace

AudioEncoderNetwork::Dimensions AudioEncoderNetwork::Dimensions::read(const ModelConfig& config,
                                                                      const std::filesystem::path& file) {
    Dimensions d{config.dimension("n_mels", file), config.dimension("n_audio_ctx", file),
                 config.dimension("n_audio_state", file), config.dimension("n_audio_head", file),
                 config.dimension("n_audio_layer", file)};
    if (d.width % d.heads != 0) {
        throw ModelLoadError(file.string() + ": n_audio_head " + std::to_string(d.heads) +
                             " does not divide n_audio_state " + std::to_string(d.width));
    }
    return d;
}

void AudioEncoderNetwork::Dimensions::writeTo(ModelConfig& config) const {
    config.dimensions["n_mels"] = melCount;
    config.dimensions["n_audio_ctx"] = frames;
    config.dimensions["n_audio_state"] = width;
    config.dimensions["n_audio_head"] = heads;
    config.dimensions["n_audio_layer"] = layers;
}

AudioEncoderNetwork::Workspace::Workspace(const AudioEncoderNetwork& network, std::size_t slots)
    : features(2 * size(network.dimensions_.frames * network.dimensions_.melCount)),
      unfolded(std::max(network.conv1_.scratchSize(2 * size(network.dimensions_.frames)),
                        network.conv2_.scratchSize(2 * size(network.dimensions_.frames)))),
      conv1(2 * size(network.dimensions_.frames * network.dimensions_.width)),
      x(size(network.dimensions_.frames * network.dimensions_.width)),
      block(size(network.dimensions_.frames), size(network.dimensions_.width), slots) {}

AudioEncoderNetwork::AudioEncoderNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                                         const std::shared_ptr<const SafeTensors>& weights)
    : dimensions_(Dimensions::read(config, configFile)),
      conv1_(encoderWeights(*weights), "conv1", size(dimensions_.melCount), size(dimensions_.width), 1),
      conv2_(encoderWeights(*weights), "conv2", size(dimensions_.width), size(dimensions_.width), 2),
      positions_(encoderWeights(*weights).floats("embed_positions.weight", {dimensions_.frames, dimensions_.width})),
      finalNorm_(encoderWeights(*weights), "layer_norm", size(dimensions_.width)),
      workspaces_([this] { return std::make_unique<Workspace>(*this, ThreadPool::shared().slotCount()); }) {
    for (std::int64_t layer = 0; layer < dimensions_.layers; ++layer) {
        blocks_.emplace_back(encoderWeights(*weights) / ("layers." + std::to_string(layer)), size(dimensions_.width),
                             size(dimensions_.heads));
    }
}

ModelDescription AudioEncoderNetwork::descriptionFor(const Dimensions& d) {
    return {{{inputName, DataType::float16, {1, d.melCount, 1, 2 * d.frames}}},
            {{outputName, DataType::float16, {1, d.width, 1, d.frames}}}};
}

// Channel-major halves to time-major floats.
void AudioEncoderNetwork::readFeatures(const MultiArray& input, Workspace& workspace) const {
    const std::size_t mels = size(dimensions_.melCount), length = 2 * size(dimensions_.frames);
    const Half* source = input.data<Half>().data();
    std::vector<float> row(length);
    for (std::size_t m = 0; m < mels; ++m) {
        halfToFloat({source + m * length, length}, row);
        for (std::size_t t = 0; t < length; ++t) workspace.features[t * mels + m] = row[t];
    }
}

// Time-major floats to channel-major halves.
void AudioEncoderNetwork::writeOutput(const float* normed, MultiArray& output) const {
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    Half* target = output.mutableData<Half>().data();
    parallel::forRanges(ThreadPool::shared(), width, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        std::vector<float> row(frames);
        for (std::size_t c = begin; c < end; ++c) {
            for (std::size_t t = 0; t < frames; ++t) row[t] = normed[t * width + c];
            floatToHalf(row, {target + c * frames, frames});
        }
    });
}

FeatureProvider AudioEncoderNetwork::predict(const FeatureProvider& inputs) const {
    ThreadPool& pool = ThreadPool::shared();
    auto workspace = workspaces_.acquire();
    const std::size_t width = size(dimensions_.width), frames = size(dimensions_.frames);
    readFeatures(*inputs.featureValue(inputName), *workspace);

    conv1_.apply(pool, workspace->features.data(), 2 * frames, workspace->unfolded.data(), workspace->conv1.data(),
                 kernels::Activation::gelu);
    conv2_.apply(pool, workspace->conv1.data(), 2 * frames, workspace->unfolded.data(), workspace->x.data(),
                 kernels::Activation::gelu);
    parallel::forRanges(pool, frames, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        kernels::add(positions_.data() + begin * width, workspace->x.data() + begin * width, (end - begin) * width);
    });

    for (const auto& block : blocks_) block.apply(pool, workspace->x.data(), frames, workspace->block);
    finalNorm_.apply(pool, workspace->x.data(), frames, workspace->block.normed.data());

    MultiArray output({1, dimensions_.width, 1, dimensions_.frames}, DataType::float16);
    writeOutput(workspace->block.normed.data(), output);
    FeatureProvider outputs;
    outputs.set(outputName, std::move(output));
    return outputs;
}

}  // namespace platform::ml
