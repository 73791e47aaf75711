#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/ml/ModelConfig.h"
#include "platform/ml/Network.h"
#include "platform/ml/PowerSpectrogram.h"
#include "platform/ml/SafeTensors.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {

// Whisper's log-mel spectrogram of one 30-second window: "audio" float32 [480000] to
// "melspectrogram_features" float16 [1, n_mels, 1, 3000]. Centred frames of 400 samples every 160
// (reflect padding; the 3001st frame is dropped), power spectrum over 201 bins, the mel filterbank
// "mel_filters" [n_mels, 201] of the weights file, log10 floored at 1e-10, clamped to 8 below the
// largest value, then (x + 4) / 4.
class MelSpectrogramNetwork final : public Network {
public:
    static constexpr const char* kind = "MelSpectrogram";
    static constexpr const char* inputName = "audio";
    static constexpr const char* outputName = "melspectrogram_features";
    static constexpr const char* filtersTensor = "mel_filters";
    static constexpr std::size_t samples = 480000;
    static constexpr std::size_t nFFT = 400;
    static constexpr std::size_t hop = 160;
    static constexpr std::size_t frames = samples / hop;
    static constexpr std::size_t bins = nFFT / 2 + 1;

    // Dimension "n_mels"; throws ModelLoadError when the filterbank is missing or of another shape.
    MelSpectrogramNetwork(const ModelConfig& config, const std::filesystem::path& configFile,
                          std::shared_ptr<const SafeTensors> weights);

    // The description a folder of this kind declares for the given number of mel bands.
    static ModelDescription descriptionFor(std::int64_t melCount);

    std::size_t melCount() const { return melCount_; }
    ModelDescription description() const override { return descriptionFor(static_cast<std::int64_t>(melCount_)); }
    FeatureProvider predict(const FeatureProvider& inputs) const override;

private:
    // One per pool slot: frame blocks are spread over the shared thread pool.
    struct BlockScratch {
        PowerSpectrogram::Scratch stft;
        std::vector<float> power;  // blockFrames x bins
    };
    struct Workspace {
        std::vector<BlockScratch> blocks;
        std::vector<float> mel;  // melCount x frames
    };

    void computeBlock(std::span<const float> audio, std::size_t block, BlockScratch& scratch, float* mel) const;

    std::shared_ptr<const SafeTensors> weights_;
    std::size_t melCount_;
    const float* filters_;  // melCount x bins, inside the weights mapping
    PowerSpectrogram spectrogram_{nFFT, hop};
    WorkspacePool<Workspace> workspaces_;
};

}  // namespace platform::ml
