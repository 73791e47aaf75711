/*
 * Probes the file system for a model's on-disk form and reads single entries from the shapes a
 * loaded model declares. The path lookups build candidate names from the extension constants, then
 * test them through existsAt or walk the folder. Existence tests and walks report through an
 * error_code, so a missing or unreadable folder leads to a fallback result. Both dimension getters
 * pass the feature they look up to dimensionAt, which does the null and bounds checks.
 */
#include "support/ModelFiles.h"

#include <string>
#include <system_error>

namespace ferrox {
namespace fs = std::filesystem;

namespace {

// A lookup that fails, for example below a folder that denies access, counts as "does not exist"
// instead of throwing.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// For the shape {1, 80, 3000}, position 1 gives 80 and position 3 gives nothing. Negative
// positions do not count from the end.
std::optional<std::int64_t> dimensionAt(const platform::ml::FeatureDescription* feature, std::int64_t position) {
    if (feature == nullptr || position < 0 || position >= static_cast<std::int64_t>(feature->shape.size())) {
        return std::nullopt;
    }
    return feature->shape[static_cast<std::size_t>(position)];
}

}  // namespace

fs::path ModelUtilities::detectModelPath(const fs::path& folder, std::string_view name) {
    fs::path compiled = folder / (std::string(name) + std::string(compiledExtension));
    fs::path package = folder / (std::string(name) + std::string(packageExtension)) / packageModelPath;
    if (existsAt(package) && !existsAt(compiled)) return package;
    return compiled;
}

fs::path ModelUtilities::detectModelPath(const fs::path& folder, std::string_view name, bool recursive) {
    if (!recursive) return detectModelPath(folder, name);
    const std::string target = std::string(name) + std::string(compiledExtension);
    fs::path direct = folder / target;
    if (existsAt(direct)) return direct;
    std::error_code error;
    // If the folder cannot be opened, error is set, the loop is skipped and the direct path is
    // returned.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        // The whole file name must match, so "MyEncoder.mlmodelc" is no hit for "Encoder". Walk
        // order is unspecified, so either of two equal names may win.
        if (walk->path().filename() == target) return walk->path();
    }
    return direct;
}

std::optional<fs::path> ModelUtilities::detectModelPath(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return std::nullopt;
    std::optional<fs::path> package;
    for (const fs::directory_iterator end; !error && listing != end; listing.increment(error)) {
        const auto extension = listing->path().extension();
        if (extension == compiledExtension) return listing->path();
        // A package is only remembered, because a compiled entry may still follow in the
        // unspecified listing order.
        if (!package && extension == packageExtension) package = listing->path() / packageModelPath;
    }
    if (error) return std::nullopt;
    return package;
}

std::optional<std::int64_t> ModelUtilities::getModelInputDimension(const ModelPointer& model, std::string_view name,
                                                                   std::int64_t position) {
    if (!model) return std::nullopt;
    return dimensionAt(model->description().input(name), position);
}

std::optional<std::int64_t> ModelUtilities::getModelOutputDimension(const ModelPointer& model, std::string_view name,
                                                                    std::int64_t position) {
    if (!model) return std::nullopt;
    return dimensionAt(model->description().output(name), position);
}

}  // namespace ferrox
