/*
 * Turns a window of audio into a log-scaled mel spectrogram in half precision. A prediction leases
 * a workspace and splits the frames into blocks over the shared pool; each block gathers its
 * frames, takes their power spectrum and multiplies it by the filterbank into its own columns of
 * one float matrix. The clamp depends on the largest value of the whole matrix, so the scaling
 * runs only once the blocks are done.
 */
#include "platform/ml/MelSpectrogramNetwork.h"

#include <algorithm>

#include "platform/ml/Half.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ThreadPool.h"

namespace platform::ml {
namespace {

constexpr float logFloor = 1e-10f;
constexpr float dynamicRange = 8.0f;

}  // namespace

// Members initialise in declaration order, so weights_ owns the file before filters_ is read
// through it, and must stay held while filters_ points into it. The workspace factory captures
// this, which ties it to the object's address.
MelSpectrogramNetwork::MelSpectrogramNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                                             std::shared_ptr<const SafeTensors> weights)
    : weights_(std::move(weights)),
      melCount_(static_cast<std::size_t>(config.dimension("n_mels", configFile))),
      filters_(weights_->require(filtersTensor, DataType::float32, {static_cast<std::int64_t>(melCount_), bins})
                   .values<float>()
                   .data()),
      workspaces_([this] {
          auto workspace = std::make_unique<Workspace>();
          workspace->blocks.resize(ThreadPool::shared().slotCount());
          for (auto& block : workspace->blocks) {
              block.stft = spectrogram_.makeScratch();
              block.power.resize(PowerSpectrogram::blockFrames * bins);
          }
          workspace->mel.resize(melCount_ * frames);
          return workspace;
      }) {}

ModelDescription MelSpectrogramNetwork::descriptionFor(std::int64_t melCount) {
    return {{{inputName, DataType::float32, {static_cast<std::int64_t>(samples)}}},
            {{outputName, DataType::float16, {1, melCount, 1, static_cast<std::int64_t>(frames)}}}};
}

void MelSpectrogramNetwork::computeBlock(std::span<const float> audio, std::size_t block, BlockScratch& scratch,
                                         float* mel) const {
    const std::size_t first = block * PowerSpectrogram::blockFrames;
    // The last block takes only what remains when blockFrames does not divide the 3000 frames.
    const std::size_t count = std::min(PowerSpectrogram::blockFrames, frames - first);
    spectrogram_.gatherFrames(audio, first, count, scratch.stft);
    spectrogram_.power(count, scratch.stft, scratch.power.data());
    // mel[:, first ..< first + count] = filters x power^T, written straight into the output layout; blocks
    // write disjoint columns.
    kernels::gemm(kernels::Transpose::no, kernels::Transpose::yes, melCount_, count, bins, 1.0f, filters_, bins,
                  scratch.power.data(), bins, 0.0f, mel + first, frames);
}

FeatureProvider MelSpectrogramNetwork::predict(const FeatureProvider& inputs) const {
    // Dereferenced without a check: Model::predict has already verified the input's presence, type
    // and shape.
    const auto audio = inputs.featureValue(inputName)->data<float>();
    auto workspace = workspaces_.acquire();
    float* mel = workspace->mel.data();
    const std::size_t blockCount = (frames + PowerSpectrogram::blockFrames - 1) / PowerSpectrogram::blockFrames;
    ThreadPool::shared().parallelFor(blockCount, [&](std::size_t block, std::size_t slot) {
        computeBlock(audio, block, workspace->blocks[slot], mel);
    });
    const std::size_t n = melCount_ * frames;
    const float largest = kernels::log10WithFloor(mel, n, logFloor);
    // With a largest value of 1.5, anything below -6.5 is raised to it, so results run from -0.625
    // to 1.375. Silence is -10 throughout and comes out as -1.5.
    kernels::clampShiftScale(mel, n, largest - dynamicRange, 4.0f, 0.25f);

    MultiArray output({1, static_cast<std::int64_t>(melCount_), 1, static_cast<std::int64_t>(frames)},
                      DataType::float16);
    floatToHalf(std::span<const float>(mel, n), output.mutableData<Half>());
    FeatureProvider outputs;
    outputs.set(outputName, std::move(output));
    return outputs;
}

}  // namespace platform::ml
