#pragma once

#include <optional>
#include <string>

#include "support/ModelHubClient.h"

namespace ferrox {

class ModelDownloader;

// The host's knowledge of how a set of models is fetched, loaded and released; ModelManager decides
// when. Calls block the calling thread.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;

    // A folder that already holds the models; none when they must be downloaded.
    virtual std::optional<std::string> modelFolderPath() const = 0;
    // Makes the models present locally and returns the path of their folder.
    virtual std::string downloadModels(ModelDownloader& downloader, const ProgressCallback& progressCallback) = 0;
    // Loads (prewarmMode false) or prewarms (true) the models in `path`.
    virtual void loadModels(const std::string& path, bool prewarmMode) = 0;
    // Releases loaded or prewarmed models; cannot fail.
    virtual void unloadModels() noexcept = 0;
};

}  // namespace ferrox
