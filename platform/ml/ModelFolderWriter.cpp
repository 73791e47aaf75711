/*
 * Writes a model in compiled or package form: the directories first, then the JSON description,
 * then the weights beside it.
 */
#include "platform/ml/ModelFolderWriter.h"

#include <fstream>
#include <stdexcept>

#include "platform/ml/Model.h"

namespace platform::ml {

std::filesystem::path ModelFolderWriter::write(const std::filesystem::path& folder, std::string_view name, Form form,
                                               const ModelConfig& config, const SafeTensorsWriter& weights) {
    const bool compiled = form == Form::compiled;
    // The compiled path is a folder, the package path the description file itself, hence the two
    // cases below.
    auto path = compiled ? folder / (std::string(name) + ".mlmodelc")
                         : folder / (std::string(name) + ".mlpackage") / Model::packageDescriptionPath;
    const auto directory = compiled ? path : path.parent_path();
    std::filesystem::create_directories(directory);
    const auto descriptionPath = compiled ? path / Model::descriptionFileName : path;
    std::ofstream out(descriptionPath, std::ios::trunc);
    out << config.toJson() << '\n';
    // Flushing brings out a failed open or write before the weights are started.
    if (!out.flush()) throw std::runtime_error("Cannot write " + descriptionPath.string());
    weights.write(directory / Model::weightsFileName);
    return path;
}

}  // namespace platform::ml
