#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/Core/Models/ModelSupportConfig.h"
#include "support/ModelUtilities.h"

namespace sonara {

// The support module's model-file helpers plus the engine's own: which models suit a device, and
// model folder names for display.
struct ModelUtilities : ferrox::ModelUtilities {
    // `config`'s support for the device, or the built-in table's when no config is given.
    static ModelSupport modelSupport(std::string_view deviceName, const ModelSupportConfig* config = nullptr);

    // The distinct model folders of repository-relative paths (the text before each path's first
    // "/"), keeping only folders of a known size: the size's description ends the name, or the name
    // contains "large". Ordered by the first size description each name contains, in size order,
    // then by name; names of no size come last.
    static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);
};

// Free form of ModelUtilities::modelSupport.
inline ModelSupport modelSupport(std::string_view deviceName, const ModelSupportConfig* config = nullptr) {
    return ModelUtilities::modelSupport(deviceName, config);
}

}  // namespace sonara
