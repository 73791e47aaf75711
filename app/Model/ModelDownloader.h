#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/Mailbox.h"
#include "app/Published.h"
#include "platform/hub/Progress.h"

namespace parlo {

// The hub the model comes from: the repository, the endpoint (none: the build's default hub) and the
// download base (none: the hub client's default folder; the app gives modelDownloadBase()).
struct ModelSource {
    static constexpr const char* defaultRepo = "ferroxinc/sonara-coreml";
    std::string repo = defaultRepo;
    std::optional<std::string> endpoint;
    std::optional<std::filesystem::path> downloadBase;
};

// The first run's model job: downloads the model variant's folder from the hub, then loads it once in an
// engine that is dropped at once, and reports every step through its published fields. Main thread only;
// the download and the load run on a thread of their own, and their reports come back queued.
class ModelDownloader {
public:
    struct Phase {
        enum class Kind { idle, downloading, loading, ready, failed };
        Kind kind = Kind::idle;
        std::string message;  // why, when failed

        static Phase idle() { return {}; }
        static Phase downloading() { return {Kind::downloading, {}}; }
        static Phase loading() { return {Kind::loading, {}}; }
        static Phase ready() { return {Kind::ready, {}}; }
        static Phase failed(std::string message) { return {Kind::failed, std::move(message)}; }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    using ProgressCallback = std::function<void(const platform::hub::Progress&)>;
    // Fetches the variant's folder (from any thread may report progress); throws on failure.
    using Download = std::function<std::filesystem::path(const std::string& variant, const ProgressCallback&)>;
    // Loads the models of a folder once; throws on failure.
    using Load = std::function<void(const std::filesystem::path& folder)>;

    explicit ModelDownloader(std::string modelName, const ModelSource& source = {});
    // Replaceable steps, for tests.
    ModelDownloader(std::string modelName, Download download, Load load);
    ~ModelDownloader();
    ModelDownloader(const ModelDownloader&) = delete;
    ModelDownloader& operator=(const ModelDownloader&) = delete;

    Published<Phase> phase{Phase::idle()};
    // The share of the model's bytes received (of its files while their sizes are unknown).
    Published<double> fractionCompleted{0.0};
    // Bytes of the model's files received and in all (0 until the sizes are known).
    Published<std::int64_t> bytesDownloaded{0};
    Published<std::int64_t> bytesTotal{0};

    const std::string& modelName() const { return modelName_; }
    const std::optional<std::filesystem::path>& modelFolder() const { return modelFolder_; }

    // Runs the whole job once; every outcome goes to `phase`. The owner starts it only from idle or failed.
    void run();

private:
    void onDownloaded(std::optional<std::filesystem::path> folder, const std::string& error);
    void onLoaded(const std::string& error);
    void report(double fraction, std::int64_t done, std::int64_t total);

    std::string modelName_;
    Download download_;
    Load load_;
    std::optional<std::filesystem::path> modelFolder_;
    Mailbox mailbox_;  // the job's reports, dropped once the downloader has gone
    std::jthread job_;
};

// Where the app keeps models: $XDG_DOCUMENTS_DIR when the environment sets it, else the desktop's Documents
// folder (a localised one too, as ~/.config/user-dirs.dirs names it), plus "huggingface".
std::filesystem::path modelDownloadBase();

// A progress value as it may be published: finite and within 0...1.
double clampedFraction(double fraction);

}  // namespace parlo
