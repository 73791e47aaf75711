#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/Progress.h"

namespace ferrox {

// A repository on the hub: its "owner/name" id and its kind.
struct HubRepo {
    std::string id;
    std::string type = "models";

    // "models/owner/name".
    std::string description() const { return type + "/" + id; }
    bool operator==(const HubRepo&) const = default;
};

// What a hub client is made with, in the order the downloader hands it over.
struct HubClientSettings {
    // None: the client's default folder.
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> token;
    std::string endpoint;
    bool useBackgroundSession = false;
    // None imposes no choice; true answers from the local copy only.
    std::optional<bool> useOfflineMode;
};

using ProgressCallback = std::function<void(const platform::hub::Progress&)>;

// The three hub-client calls the downloader relies on. Errors are the client's own.
class ModelHubClient {
public:
    virtual ~ModelHubClient() = default;

    // Repository-relative paths of the revision's files matching any glob; empty when none does.
    virtual std::vector<std::string> listFiles(const HubRepo& repo, const std::string& revision,
                                               const std::vector<std::string>& globs) = 0;
    // Makes every matching file present locally and returns the local repository folder.
    virtual std::filesystem::path snapshot(const HubRepo& repo, const std::string& revision,
                                           const std::vector<std::string>& globs, const ProgressCallback& progress) = 0;
    // The folder snapshots of `repo` use, computed without file access.
    virtual std::filesystem::path localRepoLocation(const HubRepo& repo) = 0;
};

// Makes one client per downloader operation; tests swap it to watch the calls.
using HubClientFactory = std::function<std::unique_ptr<ModelHubClient>(const HubClientSettings&)>;

// Clients over platform::hub::HubClient.
HubClientFactory defaultHubClientFactory();

}  // namespace ferrox
