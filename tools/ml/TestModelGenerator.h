#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/ml/ModelFolderWriter.h"

namespace tools::ml {

using Form = platform::ml::ModelFolderWriter::Form;

// Writes <folder>/MelSpectrogram in the given form, with the Slaney filterbank for nMels bands.
// Returns the model's path. Throws std::runtime_error when the files cannot be written.
std::filesystem::path writeMelSpectrogramModel(const std::filesystem::path& folder, std::int64_t nMels,
                                               Form form = Form::compiled);

}  // namespace tools::ml
