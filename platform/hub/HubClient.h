#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/HttpSession.h"
#include "platform/hub/HubError.h"
#include "platform/hub/JsonFile.h"
#include "platform/hub/Progress.h"

// The client of a Hugging Face-style model hub: lists a repository revision's files, keeps a local
// snapshot of the matching ones under <base>/models/<owner>/<name>, fetching only what changed, and
// reads the JSON files of a downloaded tokenizer folder.
//
// Every operation is const and may run from several threads at once; each call uses its own
// connection. Failures are HubError.
namespace platform::hub {

class HubConnection;

struct HubClientOptions {
    // None: HubClient::defaultDownloadBase().
    std::optional<std::filesystem::path> downloadBase;
    // Sent as "Authorization: Bearer" to the endpoint's own origin only.
    std::optional<std::string> token;
    // None: HubClient::defaultEndpoint().
    std::optional<std::string> endpoint;
    // Accepted for callers that ask for background transfers; every transfer runs in the caller's thread.
    bool useBackgroundSession = false;
    // None or false: online. True: answer from the local copy and send no request.
    std::optional<bool> useOfflineMode;
    TransferLimits limits;
    // The bytes free for the user's files on the file system a folder (which may not exist yet) would
    // be on; none when unknown. None: the file system's own answer.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> freeSpace;
};

// Receives the snapshot's progress, on the thread that called snapshot().
using ProgressHandler = std::function<void(const Progress&)>;

class HubClient {
public:
    // The commit a revision names and the repository-relative paths of its files.
    struct Listing {
        std::string repo;
        std::string commit;
        std::vector<std::string> files;
    };
    // The most a hub's answer read into memory (a listing) may weigh: real listings are kilobytes.
    static constexpr std::size_t maxAnswerBytes = 8 << 20;
    // The most files one snapshot may hold: a real model repository has tens, and each file costs a
    // request even when it is current.
    static constexpr std::size_t maxSnapshotFiles = 1000;

    explicit HubClient(HubClientOptions options = {});

    // The build's default endpoint, unless setDefaultEndpoint() replaced it for this process.
    static std::string defaultEndpoint();
    // Replaces the default endpoint for clients created afterwards (tests point it at a loopback
    // hub); none restores the build's value.
    static void setDefaultEndpoint(std::optional<std::string> endpoint);
    // $XDG_DOCUMENTS_DIR, else $HOME/Documents, plus "huggingface".
    static std::filesystem::path defaultDownloadBase();

    const std::filesystem::path& downloadBase() const noexcept { return downloadBase_; }
    const std::string& endpoint() const noexcept { return endpoint_; }
    bool isOffline() const noexcept { return offline_; }

    // The repository-relative paths ('/'-separated) of the revision's files that match any glob
    // under fnmatch rules without flags ('*' also matches '/'); no globs match every file. Online it
    // asks the hub, and an unreachable hub or an HTTP error throws; offline it lists the local copy.
    std::vector<std::string> listFiles(std::string_view repo, std::string_view revision = "main",
                                       const std::vector<std::string>& globs = {}, std::stop_token stop = {}) const;
    // Every file of the revision, asked of the hub once: search it with matching() and fetch from it with
    // snapshot(listing, ...). Online only.
    Listing listing(std::string_view repo, std::string_view revision = "main", std::stop_token stop = {}) const;
    // A hub's answer to a listing request, read: its commit and the files matching any glob (every file
    // without globs), each name checked when `validateNames` is set. Throws HubError(invalidData).
    static Listing parseListing(std::string_view body, std::string_view repo, const std::vector<std::string>& globs,
                                bool validateNames = true);
    // The files of `files` that match any glob, under the rules of listFiles().
    static std::vector<std::string> matching(const std::vector<std::string>& files,
                                             const std::vector<std::string>& globs);

    // Makes every matching file of the revision present in localRepoLocation(repo) at its relative
    // path and returns that folder. All files are pinned to the commit the listing names; files
    // whose stored metadata and size still match are not fetched again, and a file an interrupted
    // download left unfinished is continued when the hub still serves the same version. A remote
    // name that is not a safe relative path, more than maxSnapshotFiles matching files, or files
    // larger than the free space left refuse the whole snapshot before anything is written; partial
    // files of other versions, or of files the revision no longer holds, are removed first. Offline,
    // the local copy must hold at least one matching file.
    std::filesystem::path snapshot(std::string_view repo, std::string_view revision = "main",
                                   const std::vector<std::string>& globs = {}, const ProgressHandler& progress = {},
                                   std::stop_token stop = {}) const;
    // The same from a listing already fetched, without asking for it again.
    std::filesystem::path snapshot(const Listing& listing, const std::vector<std::string>& globs,
                                   const ProgressHandler& progress = {}, std::stop_token stop = {}) const;

    // <base>/models/<owner>/<name>, computed without touching the disk.
    std::filesystem::path localRepoLocation(std::string_view repo) const;

    // The folder's "tokenizer_config.json"; none when the file is absent.
    std::optional<JsonDocument> readTokenizerConfig(const std::filesystem::path& folder) const;
    // The folder's "tokenizer.json".
    JsonDocument readTokenizerData(const std::filesystem::path& folder) const;

private:
    Listing fetchListing(HubConnection& connection, std::string_view repo, std::string_view revision,
                         const std::vector<std::string>& globs, bool validateNames = true) const;
    // Snapshots `files` of the revision `listing` lists in full.
    std::filesystem::path download(HubConnection& connection, const Listing& listing,
                                   const std::vector<std::string>& files, const ProgressHandler& handler) const;
    std::vector<std::string> listLocal(std::string_view repo, const std::vector<std::string>& globs) const;

    std::filesystem::path downloadBase_;
    std::optional<std::string> token_;
    std::string endpoint_;
    bool offline_;
    TransferLimits limits_;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace_;
};

}  // namespace platform::hub
