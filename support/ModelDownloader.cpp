/*
 * Finds model files on disk or brings them in through a hub client, trying the cheapest source
 * first. A single model is looked up in a model folder, then through an offline request, then
 * through a normal one, and each folder so obtained must still prove to hold the named model. A
 * whole repository is instead judged by the folders its patterns name before a snapshot is
 * requested. Each client is built from the fixed configuration plus the call's own download base
 * and offline flag.
 */
#include "support/ModelDownloader.h"

#include <algorithm>
#include <system_error>

#include "support/Logging.h"
#include "support/ModelFiles.h"

namespace ferrox {
namespace fs = std::filesystem;

namespace {

// Used for log and error texts only; the pattern handed to the client stays unquoted.
std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The pattern's leading pieces up to the first one holding a wildcard.
std::vector<std::string> fixedPrefix(std::string_view pattern) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        // Without a further slash, find returns npos and min turns it into the pattern's size;
        // start then becomes size + 1, which ends the loop.
        const auto end = std::min(pattern.find('/', start), pattern.size());
        const auto piece = pattern.substr(start, end - start);
        if (!piece.empty()) {
            if (piece.find('*') != std::string_view::npos) break;
            pieces.emplace_back(piece);
        }
        start = end + 1;
    }
    return pieces;
}

// A listing error counts as an empty folder.
bool hasEntries(const fs::path& folder) {
    // The error_code overload keeps a missing or unreadable folder from throwing, so the caller
    // simply gets false.
    std::error_code error;
    const fs::directory_iterator listing(folder, error);
    return !error && listing != fs::directory_iterator();
}

}  // namespace

ModelDownloader::ModelDownloader(ModelDownloadConfig config, HubClientFactory hubClientFactory)
    : config_(std::move(config)), hubClientFactory_(std::move(hubClientFactory)) {}

ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                                 std::string revision, bool useBackgroundSession, HubClientFactory hubClientFactory)
    : ModelDownloader(ModelDownloadConfig(std::nullopt, std::move(repoName), std::move(modelToken), std::nullopt,
                                          useBackgroundSession, std::move(endpoint), std::move(revision)),
                      std::move(hubClientFactory)) {}

// The call's own base wins over the configured one. Applying this twice gives the same answer, so
// callers may pass on a base that has already been resolved.
std::optional<fs::path> ModelDownloader::effectiveDownloadBase(const std::optional<Path>& downloadBase) const {
    if (downloadBase) return downloadBase;
    if (config_.downloadBase) return fs::path(*config_.downloadBase);
    return std::nullopt;
}

std::unique_ptr<ModelHubClient> ModelDownloader::makeClient(const std::optional<Path>& downloadBase,
                                                            std::optional<bool> useOfflineMode) const {
    // Token, endpoint and session kind come from the configuration alone; a call can vary only the
    // base and the offline flag.
    HubClientSettings settings;
    settings.downloadBase = effectiveDownloadBase(downloadBase);
    settings.token = config_.modelToken;
    settings.endpoint = config_.endpoint;
    settings.useBackgroundSession = config_.useBackgroundSession;
    settings.useOfflineMode = useOfflineMode;
    return hubClientFactory_(settings);
}

fs::path ModelDownloader::downloadModel(const ModelInfo& info, const std::optional<Path>& downloadBase,
                                        std::optional<bool> useOfflineMode) {
    const auto pattern = info.downloadPattern();
    const auto client = makeClient(downloadBase, useOfflineMode);
    // An absent flag counts as online for the check below, yet it reaches the client still absent,
    // which is not the same as passing false.
    const bool offline = useOfflineMode.value_or(false);
    if (offline) {
        Logging::debug("[ModelDownloader] Searching for models matching " + inQuotes(pattern) + " in " +
                       repo().description());
        // The listing comes first so that a pattern without matches ends in modelUnavailable
        // rather than going on to the snapshot. An online call skips this step and leaves such a
        // pattern to the client.
        if (client->listFiles(repo(), config_.revision, {pattern}).empty()) {
            throw ModelDownloaderError::modelUnavailable("No models found matching " + inQuotes(pattern) + " in " +
                                                         config_.modelRepo);
        }
    }
    Logging::debug("[ModelDownloader] Downloading model " + pattern +
                   " with offline mode: " + (offline ? "true" : "false"));
    return client->snapshot(repo(), config_.revision, {pattern}, [](const platform::hub::Progress&) {});
}

fs::path ModelDownloader::localRepoLocation(const std::optional<Path>& downloadBase) {
    return makeClient(downloadBase, std::nullopt)->localRepoLocation(repo());
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& info,
                                       const std::optional<Path>& modelFolder, const std::optional<Path>& downloadBase,
                                       bool download, const ModelStateCallback& modelStateCallback) {
    // An empty callback is allowed; calling an empty std::function would throw
    // std::bad_function_call.
    const auto report = [&](ModelState state) {
        if (modelStateCallback) modelStateCallback(state);
    };

    // The argument replaces the configured folder instead of adding to it: when both are set, a
    // miss in the argument's folder does not lead to a search of the configured one.
    const auto folder = modelFolder           ? modelFolder
                        : config_.modelFolder ? std::optional<Path>(*config_.modelFolder)
                                              : std::nullopt;
    if (folder) {
        // A miss is not an error here; the search moves on to the cache.
        if (auto path = modelPathIfExists(info.modelFolder(*folder), name)) {
            Logging::debug("[ModelDownloader] Found " + name + " in model folder");
            return *path;
        }
    }

    const auto base = effectiveDownloadBase(downloadBase);
    std::optional<Path> cached;
    // The offline attempt may fail with modelUnavailable or with an error of the client's own.
    // Either must not end the search, since the model may still be obtainable from the hub. The
    // state callback runs outside this block, so its exceptions are not swallowed.
    try {
        cached = downloadModel(info, base, true);
    } catch (const std::exception&) {
        // No usable local copy; only the download below decides.
    }
    // A snapshot folder alone proves nothing about this model. If the named file is absent from
    // it, control falls through to the download as if nothing were cached.
    if (cached) {
        if (auto path = modelPathIfExists(info.modelFolder(*cached), name)) {
            Logging::debug("[ModelDownloader] Found existing " + name + " in cache");
            report(ModelState::downloaded);
            return *path;
        }
    }

    // Thrown before the first report, so a caller that forbids downloading hears no state for a
    // model that is not found.
    if (!download) throw ModelDownloaderError::modelUnavailable("No model found for " + name + " (download disabled)");

    report(ModelState::downloading);
    // The flag is left absent rather than false, and there is no catch: a client error reaches the
    // caller, with `downloading` as the last state reported.
    const auto downloaded = downloadModel(info, base, std::nullopt);
    if (auto path = modelPathIfExists(info.modelFolder(downloaded), name)) {
        Logging::debug("[ModelDownloader] Downloaded " + name);
        report(ModelState::downloaded);
        return *path;
    }
    // Reached when the snapshot succeeded but the repository's files did not include the named
    // model.
    throw ModelDownloaderError::modelUnavailable("No model found for " + name);
}

std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& info,
                                              const std::optional<Path>& modelFolder,
                                              const std::optional<Path>& downloadBase, bool download,
                                              const ModelStateCallback& modelStateCallback) {
    return resolveModel(name, info, modelFolder, downloadBase, download, modelStateCallback).string();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns, const std::optional<Path>& downloadBase,
                                      bool download, const ProgressCallback& progressCallback) {
    // Resolved once, so the local check and the later snapshot work with the same base.
    const auto base = effectiveDownloadBase(downloadBase);
    auto repoFolder = localRepoLocation(base);
    // A hit returns before any snapshot is requested, so the progress callback hears nothing.
    if (patternsExistLocally(patterns, repoFolder)) {
        Logging::debug("[ModelDownloader] All models found in local cache at " + repoFolder.string());
        return repoFolder;
    }
    if (!download) {
        throw ModelDownloaderError::modelUnavailable("No local models found for repo '" + config_.modelRepo +
                                                     "' and download is disabled.");
    }
    const auto client = makeClient(base, std::nullopt);
    Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " +
                  config_.modelRepo + "...");
    // The wrapper lets callers pass an empty progress callback. It captures by reference, which
    // relies on the snapshot call not invoking it after returning.
    auto folder = client->snapshot(repo(), config_.revision, patterns, [&](const platform::hub::Progress& p) {
        if (progressCallback) progressCallback(p);
    });
    Logging::info("[ModelDownloader] Download complete: " + folder.string());
    return folder;
}

std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         const std::optional<Path>& downloadBase) {
    // With the offline flag absent, the listing is answered in whatever mode the client chooses.
    return makeClient(downloadBase, std::nullopt)->listFiles(repo(), config_.revision, patterns);
}

std::optional<fs::path> ModelDownloader::modelPathIfExists(const Path& folder, std::string_view name) {
    // The detected path is only a candidate until the existence test confirms it. With the
    // error_code overload, a path that cannot be examined counts as absent instead of throwing.
    auto path = ModelUtilities::detectModelPath(folder, name);
    std::error_code error;
    if (fs::exists(path, error)) return path;
    return std::nullopt;
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns, const Path& repoFolder) {
    return std::all_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        const auto pieces = fixedPrefix(pattern);
        if (pieces.empty()) return false;  // a leading wildcard never counts as present
        auto folder = repoFolder;
        for (const auto& piece : pieces) folder /= piece;
        return hasEntries(folder);
    });
}

}  // namespace ferrox
