#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/ml/MelSpectrogramNetwork.h"
#include "platform/ml/ModelFolderWriter.h"

namespace parlo::testing {

// Writes <folder>/MelSpectrogram as a loadable mel model whose filterbank is all zeros: enough for
// tests about folders, descriptions and calls, not about the features it computes.
inline std::filesystem::path writeFlatMelModel(
    const std::filesystem::path& folder, std::int64_t nMels,
    platform::ml::ModelFolderWriter::Form form = platform::ml::ModelFolderWriter::Form::compiled) {
    using platform::ml::MelSpectrogramNetwork;
    platform::ml::ModelConfig config;
    config.kind = MelSpectrogramNetwork::kind;
    config.dimensions = {{"n_mels", nMels}};
    config.description = MelSpectrogramNetwork::descriptionFor(nMels);
    const auto bins = static_cast<std::int64_t>(MelSpectrogramNetwork::bins);
    platform::ml::SafeTensorsWriter weights;
    weights.add<float>(MelSpectrogramNetwork::filtersTensor, {nMels, bins},
                       std::vector<float>(static_cast<std::size_t>(nMels * bins), 0.0f));
    return platform::ml::ModelFolderWriter::write(folder, "MelSpectrogram", form, config, weights);
}

}  // namespace parlo::testing
