#include "engine/Core/ModelLookup.h"

#include <algorithm>
#include <cstddef>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelVariant.h"
#include "support/Sequences.h"

namespace sonara {
namespace {

// Position of the first size description `name` contains, in size order; past the end for none.
// "tiny" comes before "tiny.en" and "large" before "large-v3", so English-only and later-version
// folders sort among their base size.
std::size_t sizeRank(const std::string& name) {
    const auto& variants = allCases<ModelVariant>;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (name.find(description(variants[i])) != std::string::npos) return i;
    }
    return variants.size();
}

// A folder keeps a size other than large only when the description ends its name, which the
// trailing "/" pins; any name with "large" in it stays.
bool namesKnownSize(const std::string& folderWithSlash) {
    for (const auto variant : allCases<ModelVariant>) {
        std::string filter(description(variant));
        if (filter.find("large") == std::string::npos) filter += '/';
        if (folderWithSlash.find(filter) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

ModelSupport ModelUtilities::modelSupport(std::string_view deviceName, const ModelSupportConfig* config) {
    return (config ? *config : Constants::fallbackModelSupportConfig()).modelSupport(deviceName);
}

std::vector<std::string> ModelUtilities::formatModelFiles(const std::vector<std::string>& modelFiles) {
    std::vector<std::string> folders;
    for (const auto& file : modelFiles) {
        auto folder = file.substr(0, file.find('/')) + "/";
        if (namesKnownSize(folder)) folders.push_back(std::move(folder));
    }
    folders = ferrox::orderedSet(folders);
    for (auto& folder : folders) folder.pop_back();
    std::sort(folders.begin(), folders.end(), [](const std::string& lhs, const std::string& rhs) {
        const auto lhsRank = sizeRank(lhs);
        const auto rhsRank = sizeRank(rhs);
        return lhsRank != rhsRank ? lhsRank < rhsRank : lhs < rhs;
    });
    return folders;
}

}  // namespace sonara
