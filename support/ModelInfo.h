#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/ml/ComputeUnits.h"

namespace ferrox {

// One model set in a repository, stored in three folder levels: name, version, variant.
struct ModelInfo {
    ModelInfo(std::optional<std::string> version, std::optional<std::string> variant, std::string name,
              platform::ml::ComputeUnits computeUnits)
        : version(std::move(version)), variant(std::move(variant)), name(std::move(name)), computeUnits(computeUnits) {}

    // None matches any version (variant).
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    // Carried along for loading; only the debug description reads it here.
    platform::ml::ComputeUnits computeUnits;

    // "name/version/variant/*", with "*" standing for an absent version or variant. modelFolder() drops an
    // absent level instead, so for a partial ModelInfo the glob and the folder disagree; nothing in the
    // system asks for a partial one, and the glob is kept as it is.
    std::string downloadPattern() const;
    // The present levels joined with "/".
    std::string description() const;
    // "ModelInfo(name: n, version: v, variant: w, computeUnit: cpuOnly)", "nil" for an absent level.
    std::string debugDescription() const;
    // baseFolder / name [/ version] [/ variant].
    std::filesystem::path modelFolder(const std::filesystem::path& baseFolder) const;
    // Walks up from `path` to the folder named `name` and returns the folder that holds it; none when
    // no component on the way has that name.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& path) const;
};

inline std::ostream& operator<<(std::ostream& out, const ModelInfo& info) { return out << info.description(); }

}  // namespace ferrox
