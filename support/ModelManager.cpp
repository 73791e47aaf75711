/*
 * Moves a set of models from unloaded through download, optional prewarm and load, and back
 * through unload. Operations check the current state, set a busy state, run a loader step and then
 * set the resting state. Download, prewarm and load steps run inside attempt, which returns the
 * state to unloaded when they throw. Prewarming and loading start a missing download themselves,
 * and ensureModelsLoaded runs the whole sequence inside the coordinator.
 */
#include "support/ModelManager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "support/FerroxCoreError.h"
#include "support/Logging.h"

namespace ferrox {
namespace {

// The current exception's text as a log line shows it.
std::string currentErrorText() {
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type. This works
        // only inside a catch block; with no active exception a bare throw ends the program.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// The type's name without namespaces or enclosing scopes: "ferrox::ModelManager" gives "ModelManager".
std::string unqualifiedName(const std::type_info& type) {
    int status = 0;
    // The result is allocated with malloc, or null on failure, when the mangled name is used
    // instead. Freeing null does nothing, so one free covers both cases.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Only "::" outside brackets moves the start, so "a::B<c::D>" gives "B<c::D>" and "(anonymous
    // namespace)::X" gives "X".
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

}  // namespace

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)) {}

void ModelManager::setModelState(ModelState state) {
    // The exchange swaps and reads in one atomic step, so when two threads set the same new state
    // only one of them sees a change and reports it.
    const auto old = modelState_.exchange(state);
    if (old == state) return;
    // The local shared pointer keeps the callback alive even if it replaces itself while running.
    if (const auto callback = modelStateCallback_.get()) (*callback)(old, state);
}

ModelManager::ModelStateCallback ModelManager::modelStateCallback() const {
    const auto callback = modelStateCallback_.get();
    return callback ? *callback : ModelStateCallback{};
}

void ModelManager::setModelStateCallback(ModelStateCallback callback) {
    // An empty function is stored as null, so the null test in setModelState is enough to avoid
    // calling an empty one.
    modelStateCallback_.set(callback ? std::make_shared<const ModelStateCallback>(std::move(callback)) : nullptr);
}

std::optional<ModelManager::Path> ModelManager::modelPath() const { return modelPath_.get(); }

void ModelManager::setModelPath(std::optional<Path> path) { modelPath_.set(std::move(path)); }

std::optional<ModelManager::Path> ModelManager::modelFolder() const {
    if (auto folder = loader_->modelFolderPath()) return Path(*folder);
    return std::nullopt;
}

bool ModelManager::isAvailable() const noexcept {
    const auto state = modelState();
    return state == ModelState::downloaded || state == ModelState::loading || state == ModelState::loaded;
}

const std::string& ModelManager::loggerName() const {
    // Computed on first use because typeid in the base constructor would name ModelManager, not
    // the derived class.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedName(typeid(*this)); });
    return loggerName_;
}

// Passes the step's result through: a path for a download, nothing for a load. The failure texts
// start with "]" because logPrefix leaves its bracket open. The state is reset before logging, so
// the state callback runs first.
template <typename Step>
auto ModelManager::attempt(Step&& step, std::string_view failureText) {
    try {
        return step();
    } catch (...) {
        setModelState(ModelState::unloaded);
        Logging::error(logPrefix() + std::string(failureText) + currentErrorText());
        throw;
    }
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded) return;
    coordinator_.run([this] {
        // Checked again because another caller's load may have finished between the first test and
        // this run.
        if (modelState() == ModelState::loaded) return;
        downloadModels({});
        loadModels();
    });
}

void ModelManager::downloadModels(const ProgressCallback& progressCallback) {
    // Busy states count too: a call made while another download runs returns at once without
    // waiting for it.
    if (const auto state = modelState(); state != ModelState::unloaded) {
        Logging::debug(logPrefix() + "] Models already downloaded (state: " + std::string(description(state)) +
                       "), skipping download");
        return;
    }
    if (const auto folder = loader_->modelFolderPath()) {
        Logging::debug(logPrefix() + "] modelFolder is set, skipping download");
        // The path is stored before the state changes, so a state callback that sees downloaded
        // can already read modelPath.
        setModelPath(Path(*folder));
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info(logPrefix() + "] Starting download process...");
    setModelState(ModelState::downloading);
    const auto path = attempt([&] { return loader_->downloadModels(*downloader_, progressCallback); },
                              "] Failed to download models: ");
    setModelPath(Path(path));
    setModelState(ModelState::downloaded);
    Logging::info(logPrefix() + "] Models downloaded to " + path);
}

std::string ModelManager::chooseModelPath() const {
    // The stored path takes precedence over the loader's folder, and unloading does not clear it.
    if (const auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolderPath()) return *folder;
    throw FerroxCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::prewarmModels() {
    if (modelState() == ModelState::unloaded) downloadModels({});
    const auto path = chooseModelPath();
    // Read only now, because the download above may have changed it.
    const auto state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug(logPrefix() + "] Models already prewarmed, skipping");
        return;
    }
    // Loaded models are refused here as well, not skipped.
    if (state != ModelState::downloaded) {
        throw FerroxCoreError::invalidConfiguration("Cannot prewarm in state: " + std::string(description(state)));
    }
    setModelState(ModelState::prewarming);
    attempt([&] { loader_->loadModels(path, true); }, "] Failed to prewarm models: ");
    setModelState(ModelState::prewarmed);
    Logging::info(logPrefix() + "] Models prewarmed successfully");
}

void ModelManager::loadModels() {
    if (modelState() == ModelState::unloaded) downloadModels({});
    const auto path = chooseModelPath();
    const auto state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug(logPrefix() + "] Models already loaded, skipping");
        return;
    }
    // Prewarming is optional, so both resting states may load. During a prewarm the error reads
    // "Cannot load in state: Specializing".
    if (state != ModelState::prewarmed && state != ModelState::downloaded) {
        throw FerroxCoreError::invalidConfiguration("Cannot load in state: " + std::string(description(state)));
    }
    setModelState(ModelState::loading);
    attempt([&] { loader_->loadModels(path, false); }, "] Failed to load models: ");
    setModelState(ModelState::loaded);
    Logging::info(logPrefix() + "] Models loaded successfully");
}

void ModelManager::unloadModels() {
    const auto state = modelState();
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setModelState(ModelState::unloading);
    // The loader's unload is noexcept, so it needs no attempt. The state ends as unloaded, not
    // downloaded, so the next load goes through downloadModels again.
    loader_->unloadModels();
    setModelState(ModelState::unloaded);
}

}  // namespace ferrox
