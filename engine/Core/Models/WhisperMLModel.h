#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/ml/ComputeUnits.h"
#include "platform/ml/Model.h"
#include "support/ModelState.h"
#include "support/PropertyLock.h"

namespace sonara {

// A loaded model as the stages hold it. Whoever runs a prediction keeps a pointer of its own, so the
// model lives until the last prediction on it has finished.
using MLModel = std::shared_ptr<const platform::ml::Model>;

// An engine stage that owns one model: loaded, prewarmed and unloaded through this interface.
// Conformers store the model (ModelSlot below does it safely) and may replace the defaults.
class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    // The stage's model; null when none is loaded.
    virtual MLModel model() const = 0;
    virtual void setModel(MLModel model) = 0;

    // Loads the model at `path` with the given compute units on the calling thread; with a thread count,
    // its predictions keep to that many threads. A normal load replaces the stage's model; a prewarm
    // load runs the complete load once, then drops both the new model and any held before, leaving the
    // stage unloaded. The runtime's ModelLoadError reaches the caller unchanged and leaves the stage's
    // model as it was.
    virtual void loadModel(const std::filesystem::path& path, platform::ml::ComputeUnits computeUnits, bool prewarmMode,
                           std::optional<std::size_t> threads = std::nullopt);
    // Drops the stage's model; predictions already running keep theirs. Never fails.
    virtual void unloadModel();

    // loaded while a model is held, else unloaded; the busy states are the facade's to keep.
    ferrox::ModelState modelState() const;

protected:
    WhisperMLModel() = default;
    WhisperMLModel(const WhisperMLModel&) = default;
    WhisperMLModel& operator=(const WhisperMLModel&) = default;
};

// A stage's model behind a lock: one thread may load or unload while others read the model to
// predict with. A replaced model is released after the lock is let go, so a reader never waits on a
// model being torn down.
class ModelSlot {
public:
    ModelSlot() = default;
    ModelSlot(const ModelSlot&) = delete;
    ModelSlot& operator=(const ModelSlot&) = delete;

    MLModel get() const { return model_.get(); }

    // The replaced model is released on return, outside the lock.
    void set(MLModel model) { model_.replace(std::move(model)); }

private:
    ferrox::PropertyLock<MLModel> model_;
};

}  // namespace sonara
