#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "platform/hub/HubConnection.h"
#include "platform/hub/RepoPaths.h"

// Brings the files of one repository commit up to date in the local repository folder, one file
// at a time: a HEAD decides whether the stored copy is current; otherwise the body is fetched (from
// where the HEAD redirected, following further redirects by hand) into
// a temporary file, checked against the announced size and SHA-256, renamed into place, and only
// then is the file's metadata written.
namespace platform::hub {

class SnapshotDownloader {
public:
    // `commit` pins every file; `repoFolder` is <base>/models/<owner>/<name>.
    SnapshotDownloader(HubConnection& connection, std::string repo, RepoId id, std::filesystem::path repoFolder,
                       std::string commit);

    // What a HEAD tells about one file.
    struct Remote {
        std::string etag;
        std::optional<std::uint64_t> size;
        std::string commit;
        std::string downloadUrl;  // where the HEAD's redirect points, else the file's own URL
    };

    // Asks the hub about `path` (already validated).
    Remote inspect(const std::string& path);
    // Makes `path` current, as `remote` (its inspection) describes it. `onShare` receives the share of the
    // file's bytes received, ending with 1 when the file is in place.
    void fetch(const std::string& path, const Remote& remote, const std::function<void(double)>& onShare);

private:
    std::string urlOf(const std::string& path) const;
    void download(const std::string& subject, const Remote& remote,
                  const std::filesystem::path& target, const std::function<void(double)>& onShare);

    HubConnection& connection_;
    std::string repo_;
    RepoId id_;
    std::filesystem::path repoFolder_;
    std::string commit_;
};

}  // namespace platform::hub
