#pragma once

#include <optional>
#include <string>

namespace ferrox {

// How a ModelDownloader reaches its one repository, fixed when the downloader is made.
struct ModelDownloadConfig {
    ModelDownloadConfig(std::optional<std::string> downloadBase, std::string modelRepo,
                        std::optional<std::string> modelToken, std::optional<std::string> modelFolder,
                        bool useBackgroundSession, std::string endpoint, std::string revision)
        : downloadBase(std::move(downloadBase)),
          modelRepo(std::move(modelRepo)),
          modelToken(std::move(modelToken)),
          modelFolder(std::move(modelFolder)),
          useBackgroundSession(useBackgroundSession),
          endpoint(std::move(endpoint)),
          revision(std::move(revision)) {}

    // The hub client's download folder; none: the client's default folder.
    std::optional<std::string> downloadBase;
    // "owner/name" on the hub.
    std::string modelRepo;
    std::optional<std::string> modelToken;
    // A local folder of model folders, searched before any cache or download.
    std::optional<std::string> modelFolder;
    bool useBackgroundSession;
    std::string endpoint;
    // Branch, tag or commit used for every listing and snapshot.
    std::string revision;
};

}  // namespace ferrox
