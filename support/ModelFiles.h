#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/ml/Model.h"

namespace ferrox {

// Finding a stage's model inside a model folder, and reading the dimensions a loaded model declares.
// A folder entry is either compiled ("<name>.mlmodelc") or a package
// ("<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel"); the compiled one wins.
struct ModelUtilities {
    using Path = std::filesystem::path;
    using ModelPointer = std::shared_ptr<const platform::ml::Model>;

    static constexpr std::string_view compiledExtension = ".mlmodelc";
    static constexpr std::string_view packageExtension = ".mlpackage";
    static constexpr std::string_view packageModelPath = "Data/com.apple.CoreML/model.mlmodel";

    // The package's inner file when only that exists; otherwise the compiled path, existing or not.
    static Path detectModelPath(const Path& folder, std::string_view name);

    // Not recursive: as above. Recursive: the folder's own "<name>.mlmodelc", else the first entry of
    // that name anywhere below the folder (directory symlinks are not followed, so loops end), else
    // the folder's own compiled path, which does not exist. Packages are not searched.
    static Path detectModelPath(const Path& folder, std::string_view name, bool recursive);

    // The first compiled model among the folder's direct entries, else the inner file of the first
    // package; nothing when there is neither or the folder cannot be listed.
    static std::optional<Path> detectModelPath(const Path& folder);

    // The entry at `position` of the declared shape of an input (output); nothing without a model,
    // for an undeclared name, or for a position outside the shape.
    static std::optional<std::int64_t> getModelInputDimension(const ModelPointer& model, std::string_view name,
                                                              std::int64_t position);
    static std::optional<std::int64_t> getModelOutputDimension(const ModelPointer& model, std::string_view name,
                                                               std::int64_t position);

    // Aliases of the two getters under the names older callers use.
    static std::optional<std::int64_t> getModelInputDimention(const ModelPointer& model, std::string_view name,
                                                              std::int64_t position) {
        return getModelInputDimension(model, name, position);
    }
    static std::optional<std::int64_t> getModelOutputDimention(const ModelPointer& model, std::string_view name,
                                                               std::int64_t position) {
        return getModelOutputDimension(model, name, position);
    }
};

// Free forms of the ModelUtilities operations.
inline std::filesystem::path detectModelPath(const std::filesystem::path& folder, std::string_view name) {
    return ModelUtilities::detectModelPath(folder, name);
}
inline std::filesystem::path detectModelPath(const std::filesystem::path& folder, std::string_view name,
                                             bool recursive) {
    return ModelUtilities::detectModelPath(folder, name, recursive);
}
inline std::optional<std::filesystem::path> detectModelPath(const std::filesystem::path& folder) {
    return ModelUtilities::detectModelPath(folder);
}
inline std::optional<std::int64_t> getModelInputDimension(const ModelUtilities::ModelPointer& model,
                                                          std::string_view name, std::int64_t position) {
    return ModelUtilities::getModelInputDimension(model, name, position);
}
inline std::optional<std::int64_t> getModelOutputDimension(const ModelUtilities::ModelPointer& model,
                                                           std::string_view name, std::int64_t position) {
    return ModelUtilities::getModelOutputDimension(model, name, position);
}
inline std::optional<std::int64_t> getModelInputDimention(const ModelUtilities::ModelPointer& model,
                                                          std::string_view name, std::int64_t position) {
    return ModelUtilities::getModelInputDimention(model, name, position);
}
inline std::optional<std::int64_t> getModelOutputDimention(const ModelUtilities::ModelPointer& model,
                                                           std::string_view name, std::int64_t position) {
    return ModelUtilities::getModelOutputDimention(model, name, position);
}

}  // namespace ferrox
