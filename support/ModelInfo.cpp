/*
 * Turns a name, version and variant into the forms other code needs: a download glob, display
 * texts and a local folder. findBaseFolder goes the opposite way from modelFolder, from a path
 * inside the set back to its base folder.
 */
#include "support/ModelInfo.h"

#include <iterator>

namespace ferrox {
namespace {

std::string_view computeUnitName(platform::ml::ComputeUnits units) {
    using platform::ml::ComputeUnits;
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}

}  // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") +
           ", variant: " + variant.value_or("nil") + ", computeUnit: " + std::string(computeUnitName(computeUnits)) +
           ")";
}

std::filesystem::path ModelInfo::modelFolder(const std::filesystem::path& baseFolder) const {
    auto path = baseFolder / name;
    if (version) path /= *version;
    if (variant) path /= *variant;
    return path;
}

std::optional<std::filesystem::path> ModelInfo::findBaseFolder(const std::filesystem::path& path) const {
    auto current = path;
    // "/a/b/" names the same folder as "/a/b".
    if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
    // The root counts as a component, so "/a" has two and "/" has one. Stopping there matters
    // because the parent of "/" is "/" itself and the walk would not end.
    while (std::distance(current.begin(), current.end()) >= 2) {
        // The deepest match wins: for name "n", "/m/n/v1/w" climbs past "w" and "v1" and returns
        // "/m".
        if (current.filename() == name) return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

}  // namespace ferrox
