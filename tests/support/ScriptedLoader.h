/*
 * Stands in for a real model loader in tests: it notes each call as a line of text and then either
 * succeeds at once or throws, depending on the failure counts set beforehand.
 */
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ModelLoader.h"

namespace ferrox::testing {

// A type of its own lets tests tell a loader's failure from an error raised by the manager.
struct LoaderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A host loader that records its calls and fails as many times as it is told to.
class ScriptedLoader : public ModelLoader {
public:
    static constexpr const char* downloadedPath = "/downloaded/models";

    explicit ScriptedLoader(std::optional<std::string> folder = std::nullopt) : folder_(std::move(folder)) {}

    std::optional<std::string> modelFolderPath() const override { return folder_; }

    std::string downloadModels(ModelDownloader&, const ProgressCallback&) override {
        // Recorded before the possible throw, so failed attempts show up in calls() too.
        record("download");
        if (take(downloadFailures)) throw LoaderError("hub unreachable");
        return downloadedPath;
    }
    void loadModels(const std::string& path, bool prewarmMode) override {
        record((prewarmMode ? "prewarm " : "load ") + path);
        if (take(loadFailures)) throw LoaderError("model broken");
    }
    void unloadModels() noexcept override { record("unload"); }

    // Returns a copy made under the lock, so the caller can read it while further calls are
    // recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    int downloadFailures = 0;
    int loadFailures = 0;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Uses up one failure if any is left: a count of 1 gives true and becomes 0, then gives false
    // and stays 0.
    bool take(int& failures) {
        std::lock_guard lock(mutex_);
        return failures > 0 && failures-- > 0;
    }

    std::optional<std::string> folder_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace ferrox::testing
