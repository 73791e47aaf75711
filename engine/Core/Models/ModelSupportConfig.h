#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Utilities/JSONCoding.h"

namespace sonara {

// Which model folders one family of devices can run. JSON: "default" and "supported"; `disabled`
// is derived and never read or written.
struct ModelSupport {
    std::string defaultModel{};  // the "default" key ("default" is a C++ keyword)
    std::vector<std::string> supported{};
    std::vector<std::string> disabled{};

    friend bool operator==(const ModelSupport&, const ModelSupport&) = default;

    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    static ModelSupport decode(const JSONReader& reader);
};

// One family of devices: identifier prefixes of hardware models and what they run.
struct DeviceSupport {
    std::optional<std::string> chips{};  // a display label; not used for matching
    std::vector<std::string> identifiers{};
    ModelSupport models{};

    friend bool operator==(const DeviceSupport&, const DeviceSupport&) = default;

    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    static DeviceSupport decode(const JSONReader& reader);
};

// A repository's model-support table ("config.json"), possibly merged with the built-in one.
class ModelSupportConfig {
public:
    // With `includeFallback`, a `repoName` contained in the built-in table's name merges the given
    // families with the built-in ones. Derives `knownModels`, every family's disabled list and the
    // default support.
    ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                       bool includeFallback);

    // Reads "name", "version" and "device_support", then constructs with the fallback included.
    static ModelSupportConfig decode(const JSONReader& reader);
    OrderedJSON encode(const CodingPath& codingPath = {}) const;

    const std::string& repoName() const { return repoName_; }
    const std::string& repoVersion() const { return repoVersion_; }
    // Changing the families later updates neither the known models nor the default support.
    std::vector<DeviceSupport>& deviceSupports() { return deviceSupports_; }
    const std::vector<DeviceSupport>& deviceSupports() const { return deviceSupports_; }
    const std::vector<std::string>& knownModels() const { return knownModels_; }
    const DeviceSupport& defaultSupport() const { return defaultSupport_; }

    // The models of the family with the longest identifier that prefixes `deviceIdentifier` (the
    // earlier family on a tie), else the default support's models.
    ModelSupport modelSupport(std::string_view deviceIdentifier) const;

private:
    static std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                                         const std::vector<DeviceSupport>& fallback);
    void computeDisabledModels();

    std::string repoName_;
    std::string repoVersion_;
    std::vector<DeviceSupport> deviceSupports_;
    std::vector<std::string> knownModels_;
    DeviceSupport defaultSupport_;
};

}  // namespace sonara
