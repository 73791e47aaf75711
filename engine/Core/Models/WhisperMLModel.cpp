#include "engine/Core/Models/WhisperMLModel.h"

namespace sonara {

void WhisperMLModel::loadModel(const std::filesystem::path& path, platform::ml::ComputeUnits computeUnits,
                               bool prewarmMode, std::optional<std::size_t> threads) {
    MLModel loaded = platform::ml::Model::load(path, computeUnits, threads);
    if (prewarmMode) {
        // Prewarming pays for the load once; the stage keeps no model afterwards.
        setModel(nullptr);
        return;
    }
    setModel(std::move(loaded));
}

void WhisperMLModel::unloadModel() { setModel(nullptr); }

ferrox::ModelState WhisperMLModel::modelState() const {
    return model() ? ferrox::ModelState::loaded : ferrox::ModelState::unloaded;
}

}  // namespace sonara
