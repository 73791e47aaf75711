/*
 * Looks up speech models in a hub repository, decides which of them this machine can run and
 * downloads one. The support functions meet in fetchModelSupportConfig, whose table is narrowed by
 * the device name in ModelUtilities. The download takes its own path: one listing of the
 * repository is searched by glob until a single folder is left, and that same listing feeds the
 * snapshot. The two paths treat errors differently: the table fetch replaces a failure with the
 * built-in table, while the download logs it and passes it on.
 */
#include "engine/Core/Sonara.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>

#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/ModelSupportConfig.h"
#include "engine/Utilities/JSONCoding.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/RepoPaths.h"
#include "support/Paths.h"
#include "support/ProcessInfo.h"

namespace sonara {
namespace fs = std::filesystem;
using platform::hub::HubClient;

namespace {

// Shared by the config search, its snapshot and the model listing, so a file found by a search is
// fetched from the same branch.
constexpr std::string_view revision = "main";

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// ["a", "b"]
std::string listLiteral(const std::vector<std::string>& names) {
    std::string text = "[";
    // The separator goes before each name but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + inQuotes(names[i]);
    return text + "]";
}

// A glob that matches `text` and nothing else: fnmatch's metacharacters get a backslash.
std::string literalGlob(std::string_view text) {
    std::string glob;
    for (const char c : text) {
        // For example, "tiny[1]" becomes "tiny\[1\]". Without the backslashes the brackets would
        // be a character class and the pattern would match "tiny1" instead.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') glob += '\\';
        glob += c;
    }
    return glob;
}

HubClient makeClient(const std::optional<fs::path>& downloadBase, const std::optional<std::string>& token,
                     const std::string& endpoint, bool useBackgroundSession) {
    platform::hub::HubClientOptions options;
    options.downloadBase = downloadBase;
    options.token = token;
    options.endpoint = endpoint;
    options.useBackgroundSession = useBackgroundSession;
    return HubClient(std::move(options));
}

std::string readSupportFile(const fs::path& file) {
    // Read into memory, so bounded like every hub answer: the real table is kilobytes.
    std::error_code error;
    // A size that cannot be read skips this check and leaves it to the open below to report a
    // missing file. A file of exactly maxAnswerBytes still passes.
    if (const auto size = fs::file_size(file, error); !error && size > HubClient::maxAnswerBytes) {
        throw std::runtime_error("The model support file " + file.string() + " is larger than " +
                                 std::to_string(HubClient::maxAnswerBytes >> 20) + " MB");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A failed open need not set errno, and an error code of 0 would read as success, so EIO
        // stands in for it.
        throw fs::filesystem_error("Cannot read the model support file", file,
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The distinct top-level folders of the listed files matching `pattern`.
std::set<std::string> searchModelFolders(const HubClient::Listing& listing, const std::string& subject,
                                         const std::string& pattern) {
    Logging::debug("Searching for models matching " + inQuotes(pattern) + " in " + subject);
    // A set, because a model folder holds many files: "a/x" and "a/y" both give "a", so the size
    // counts models rather than files.
    std::set<std::string> folders;
    for (const auto& file : HubClient::matching(listing.files, {pattern}))
        folders.insert(file.substr(0, file.find('/')));
    return folders;
}

// Snapshots the listed files of `pattern`, all of them inside `folder`, and returns the folder's local path.
fs::path fetchModelFolder(const HubClient& client, const HubClient::Listing& listing, const std::string& pattern,
                          const std::string& folder, const Sonara::DownloadProgressCallback& progressCallback) {
    // The name becomes a path below the repository folder, so it must be one ordinary segment.
    platform::hub::validateRemotePath(listing.repo, folder);
    Logging::debug("Downloading model " + folder + "...");
    // The progress lambda captures by reference, so it must not be kept or called after snapshot
    // returns.
    const auto repoFolder = client.snapshot(listing, {pattern}, [&](const platform::hub::Progress& progress) {
        // The level is checked first so that no description is built for each report when debug
        // logging is off.
        if (Logging::enabled(Logging::LogLevel::debug)) Logging::debug(progress.description());
        if (progressCallback) progressCallback(progress);
    });
    return repoFolder / folder;
}

}  // namespace

// The support tables are keyed by it.
std::string Sonara::deviceName() { return ferrox::ProcessInfo::hwModel(); }

std::vector<std::string> Sonara::formatModelFiles(const std::vector<std::string>& modelFiles) {
    return ModelUtilities::formatModelFiles(modelFiles);
}

ModelSupport Sonara::recommendedModels() {
    Logging::debug("Running on " + deviceName());
    return ModelUtilities::modelSupport(deviceName());
}

ModelSupport Sonara::recommendedRemoteModels(const std::string& repo, const std::optional<Path>& downloadBase,
                                             const std::optional<std::string>& token,
                                             const std::string& remoteConfigName, const std::string& endpoint) {
    const auto config = fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint);
    // The pointer refers to a local table, so it is good only for the length of this call.
    return ModelUtilities::modelSupport(deviceName(), &config);
}

ModelSupportConfig Sonara::fetchModelSupportConfig(const std::string& repo, const std::optional<Path>& downloadBase,
                                                   const std::optional<std::string>& token,
                                                   const std::string& remoteConfigName, const std::string& endpoint) {
    try {
        // Made inside the try so that a client that cannot be built also ends in the built-in
        // table.
        const auto client = makeClient(downloadBase, token, endpoint, false);
        Logging::debug("Searching for config file matching " + inQuotes(remoteConfigName) + " in " + repo);
        const auto files = client.listFiles(repo, revision, {remoteConfigName});
        if (files.empty()) {
            Logging::info("No config files found matching " + inQuotes(remoteConfigName) + " in " + repo +
                          ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        if (files.size() > 1) {
            Logging::info("Multiple config files found (" + std::to_string(files.size()) + "): " + listLiteral(files) +
                          ". Using first matching file: " + files.front());
        }
        const auto& file = files.front();
        // The found name is escaped because snapshot takes globs: when several files matched, only
        // the chosen one is fetched, even if its name holds metacharacters.
        const auto folder = client.snapshot(repo, revision, {literalGlob(file)});
        const auto json = parseJSON(readSupportFile(folder / file));
        return ModelSupportConfig::decode(JSONReader(json));
    } catch (const std::exception& error) {
        // Listing, download, size limit, parsing and decoding errors all end here, so
        // recommendedRemoteModels and fetchAvailableModels still get a table when the hub cannot
        // be reached.
        Logging::error("Fetch model support config failed with error: " + std::string(error.what()));
        return Constants::fallbackModelSupportConfig();
    }
}

std::vector<std::string> Sonara::fetchAvailableModels(const std::string& repo, const std::vector<std::string>& matching,
                                                      const std::optional<Path>& downloadBase,
                                                      const std::optional<std::string>& token,
                                                      const std::string& remoteConfigName,
                                                      const std::string& endpoint) {
    const auto config = fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint);
    const auto supported = ModelUtilities::modelSupport(deviceName(), &config).supported;
    // Collects across the globs, so a model matched by both "*tiny*" and "*tiny.en*" is kept once.
    // With no globs the result is empty, not the whole supported list.
    std::set<std::string> names;
    for (const auto& glob : matching) {
        for (auto& name : ferrox::matching(supported, glob)) names.insert(std::move(name));
    }
    return ModelUtilities::formatModelFiles({names.begin(), names.end()});
}

fs::path Sonara::download(const std::string& variant, const std::optional<Path>& downloadBase,
                          bool useBackgroundSession, const std::string& repo, const std::optional<std::string>& token,
                          const std::string& endpoint, const DownloadProgressCallback& progressCallback) {
    try {
        const auto client = makeClient(downloadBase, token, endpoint, useBackgroundSession);
        const auto subject = platform::hub::describeSubject(repo);
        const auto variantGlob = literalGlob(variant);
        auto pattern = "*" + variantGlob + "/*";
        // One listing for the searches and the download.
        const auto listing = client.listing(repo, revision);
        auto folders = searchModelFolders(listing, subject, pattern);
        // Several matches get a second, narrower search: if "openai_whisper-tiny" and "other_tiny"
        // both match, only the first remains. After no match the narrower pattern finds nothing
        // either, and the error below quotes that pattern.
        if (folders.size() != 1) {
            if (folders.size() > 1) Logging::debug("Multiple models found matching " + inQuotes(pattern));
            pattern = "*openai*" + variantGlob + "/*";
            folders = searchModelFolders(listing, subject, pattern);
            if (folders.size() != 1) {
                throw WhisperError::modelsUnavailable(std::string(folders.empty() ? "No" : "Multiple") +
                                                      " models found matching " + inQuotes(pattern) + " in " + subject);
            }
        }
        // Exactly one folder is left here, so begin() is valid. The pattern is the one that
        // singled it out; the broader one could also fetch files of the folders just ruled out.
        return fetchModelFolder(client, listing, pattern, *folders.begin(), progressCallback);
    } catch (const std::exception& error) {
        Logging::debug(std::string(error.what()));
        // A bare throw keeps the original type, so callers can still tell a WhisperError from a
        // hub client error.
        throw;
    }
}

}  // namespace sonara
