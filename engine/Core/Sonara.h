#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/Constants.h"
#include "engine/Core/Models/ModelSupportConfig.h"
#include "platform/hub/Progress.h"

namespace sonara {

// The engine facade.
class Sonara {
public:
    using Path = std::filesystem::path;
    // Hears the hub client's progress of a model download, on the thread that downloads.
    using DownloadProgressCallback = std::function<void(const platform::hub::Progress&)>;

    // Model lookup and download. These need no engine: every call makes its own hub client, always
    // reads revision "main" of a model repository ("owner/name"), and blocks until done. Without a
    // download base the client keeps its files in its default folder.

    // This machine's support from the built-in table.
    static ModelSupport recommendedModels();

    // This machine's support from the repository's support file, or from the built-in table when
    // the file cannot be had.
    static ModelSupport recommendedRemoteModels(
        const std::string& repo, const std::optional<Path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // The support table of the repository's support file (the first file matching
    // `remoteConfigName`), merged with the built-in one as decoding does. Never throws: any failure
    // is logged and gives the built-in table.
    static ModelSupportConfig fetchModelSupportConfig(
        const std::string& repo, const std::optional<Path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // The model folders this machine supports (by the repository's table) that match any of the
    // glob patterns, each once, in ModelUtilities::formatModelFiles order.
    static std::vector<std::string> fetchAvailableModels(
        const std::string& repo, const std::vector<std::string>& matching,
        const std::optional<Path>& downloadBase = std::nullopt, const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // Fetches the one model folder whose name ends in `variant` (taken literally) and returns its
    // local path. A folder matching "*<variant>/*" is taken when it is the only one; otherwise the
    // folder matching "*openai*<variant>/*" must be. Throws WhisperError (modelsUnavailable) when
    // none or several match, and the hub client's error when it cannot list or fetch.
    static Path download(const std::string& variant, const std::optional<Path>& downloadBase,
                         bool useBackgroundSession, const std::string& repo,
                         const std::optional<std::string>& token = std::nullopt,
                         const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()),
                         const DownloadProgressCallback& progressCallback = {});
};

}  // namespace sonara
