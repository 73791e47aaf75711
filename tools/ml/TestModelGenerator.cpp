/*
 * Writes a mel spectrogram model folder whose single weight tensor is a computed filterbank, with
 * a config that records the number of bands.
 */
#include "tools/ml/TestModelGenerator.h"

#include "platform/ml/MelSpectrogramNetwork.h"
#include "tools/ml/MelFilterbank.h"

namespace tools::ml {

using platform::ml::MelSpectrogramNetwork;

std::filesystem::path writeMelSpectrogramModel(const std::filesystem::path& folder, std::int64_t nMels, Form form) {
    platform::ml::ModelConfig config;
    config.kind = MelSpectrogramNetwork::kind;
    config.dimensions = {{"n_mels", nMels}};
    config.description = MelSpectrogramNetwork::descriptionFor(nMels);

    // nMels must be positive, since the cast would turn a negative count into a huge one. The
    // result has to fill the nMels by bins shape declared below.
    const auto filters = slaneyMelFilterbank(16000.0, MelSpectrogramNetwork::nFFT, static_cast<std::size_t>(nMels));
    platform::ml::SafeTensorsWriter weights;
    weights.add<float>(MelSpectrogramNetwork::filtersTensor,
                       {nMels, static_cast<std::int64_t>(MelSpectrogramNetwork::bins)}, filters);
    weights.setMetadata("generator", "parlo-test-models");
    return platform::ml::ModelFolderWriter::write(folder, "MelSpectrogram", form, config, weights);
}

}  // namespace tools::ml
