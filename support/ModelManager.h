#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/LoadModelsCoordinator.h"
#include "support/ModelDownloader.h"
#include "support/ModelLoader.h"
#include "support/ModelState.h"
#include "support/PropertyLock.h"

namespace ferrox {

// Takes a set of models through download, prewarm, load and unload with the host's loader, keeps
// the current ModelState and reports every change of it. The state is atomic and the model path is
// guarded, so they may be read from any thread; the operations themselves are meant to be driven by
// one thread at a time, except ensureModelsLoaded, whose concurrent callers share one load.
class ModelManager {
public:
    using Path = std::filesystem::path;
    // Called with the old and the new state on the thread that changed it, outside any lock.
    using ModelStateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    ModelState modelState() const noexcept { return modelState_.load(); }
    // Calls the state callback when the value changes.
    void setModelState(ModelState state);

    ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);

    // The models' local folder once downloadModels has found or fetched it.
    std::optional<Path> modelPath() const;
    void setModelPath(std::optional<Path> path);

    // The loader's folder path, if it has one.
    std::optional<Path> modelFolder() const;

    const std::shared_ptr<ModelDownloader>& downloader() const noexcept { return downloader_; }
    const std::shared_ptr<ModelLoader>& loader() const noexcept { return loader_; }

    // True when downloaded, loading or loaded.
    bool isAvailable() const noexcept;
    bool isLoaded() const noexcept { return modelState() == ModelState::loaded; }

    // Returns once the models are loaded, downloading and loading them when needed. Callers that
    // arrive while another one's load runs wait for it and share its outcome.
    virtual void ensureModelsLoaded();
    // From unloaded only: takes the loader's folder as it is, or has the loader download.
    virtual void downloadModels(const ProgressCallback& progressCallback);
    virtual void prewarmModels();
    virtual void loadModels();
    // Releases loaded or prewarmed models; does nothing in any other state.
    virtual void unloadModels();

protected:
    // For tests that must know when a second caller waits on a running load.
    const LoadModelsCoordinator& coordinator() const noexcept { return coordinator_; }

private:
    // The models' folder for prewarming or loading; throws invalidConfiguration when there is none.
    std::string chooseModelPath() const;
    // Runs one loader step; on failure sets the state to unloaded, logs the failure and rethrows.
    template <typename Step>
    auto attempt(Step&& step, std::string_view failureText);
    // "[<dynamic type name>" opening every log line.
    const std::string& loggerName() const;
    std::string logPrefix() const { return "[" + loggerName(); }

    std::atomic<ModelState> modelState_{ModelState::unloaded};
    ferrox::PropertyLock<std::shared_ptr<const ModelStateCallback>> modelStateCallback_;
    ferrox::PropertyLock<std::optional<Path>> modelPath_;
    const std::shared_ptr<ModelDownloader> downloader_;
    const std::shared_ptr<ModelLoader> loader_;
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;
    LoadModelsCoordinator coordinator_;
};

}  // namespace ferrox
