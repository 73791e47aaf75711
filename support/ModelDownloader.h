#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ModelDownloadConfig.h"
#include "support/ModelDownloaderError.h"
#include "support/ModelHubClient.h"
#include "support/ModelInfo.h"
#include "support/ModelState.h"

namespace ferrox {

// Fetches model folders from one hub repository into the hub client's local layout, and finds model
// files already present (in a model folder or the local cache) before downloading anything. Its only
// state is the fixed configuration: every operation makes its own hub client, so any number of
// operations may run at once. Operations block the calling thread.
class ModelDownloader {
public:
    using Path = std::filesystem::path;
    using ModelStateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config, HubClientFactory hubClientFactory = defaultHubClientFactory());
    // downloadBase and modelFolder absent.
    ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession,
                    HubClientFactory hubClientFactory = defaultHubClientFactory());
    virtual ~ModelDownloader() = default;

    // Snapshots the files of info's downloadPattern and returns the local repository folder. With the
    // offline flag true the client answers from the local copy, and a pattern with no local file
    // fails with modelUnavailable.
    virtual Path downloadModel(const ModelInfo& info, const std::optional<Path>& downloadBase,
                               std::optional<bool> useOfflineMode);

    // The configured repository's folder in the hub client's layout; no file access, no network.
    virtual Path localRepoLocation(const std::optional<Path>& downloadBase);

    // The path of the model file `name`: from the model folder, else the local cache, else (when
    // `download` allows) the hub. The state callback hears `downloading` and `downloaded` when the
    // hub is asked, `downloaded` alone for a cache hit, nothing for a model-folder hit.
    virtual Path resolveModel(const std::string& name, const ModelInfo& info, const std::optional<Path>& modelFolder,
                              const std::optional<Path>& downloadBase, bool download,
                              const ModelStateCallback& modelStateCallback);

    // The path of what resolveModel (as overridden) returns.
    virtual std::string resolveModelPath(const std::string& name, const ModelInfo& info,
                                         const std::optional<Path>& modelFolder,
                                         const std::optional<Path>& downloadBase, bool download,
                                         const ModelStateCallback& modelStateCallback);

    // The local repository folder once every pattern has local files, downloading when one lacks them
    // and `download` allows.
    virtual Path resolveRepo(const std::vector<std::string>& patterns, const std::optional<Path>& downloadBase,
                             bool download, const ProgressCallback& progressCallback);

    // Repository-relative paths of the configured revision's files matching any pattern.
    virtual std::vector<std::string> fetchFilenames(const std::vector<std::string>& patterns,
                                                    const std::optional<Path>& downloadBase);

    // The model file (compiled or package form) `name` in `folder`, if it exists.
    virtual std::optional<Path> modelPathIfExists(const Path& folder, std::string_view name);

private:
    std::unique_ptr<ModelHubClient> makeClient(const std::optional<Path>& downloadBase,
                                               std::optional<bool> useOfflineMode) const;
    std::optional<Path> effectiveDownloadBase(const std::optional<Path>& downloadBase) const;
    HubRepo repo() const { return HubRepo{config_.modelRepo}; }
    // Every pattern's fixed leading folders exist under `repoFolder` and are not empty.
    static bool patternsExistLocally(const std::vector<std::string>& patterns, const Path& repoFolder);

    const ModelDownloadConfig config_;
    const HubClientFactory hubClientFactory_;
};

}  // namespace ferrox
