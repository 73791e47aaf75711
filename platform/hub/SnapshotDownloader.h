#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/HubConnection.h"
#include "platform/hub/RepoPaths.h"
#include "platform/hub/TempFile.h"

// Brings the files of one repository commit up to date in the local repository folder, one file
// at a time: a HEAD decides whether the stored copy is current; otherwise the body is fetched (from
// where the HEAD redirected, following further redirects by hand) into a partial file in the
// repository's temporary folder, checked against the announced size and SHA-256, renamed into
// place, and only then is the file's metadata written. A partial file is named by a hash of the
// file's path and version (its ETag, else the commit), and a download that stops short of a check
// leaves it, so that the next download of the same version continues it with a range request.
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
    // Whether the stored copy of `path` is the one `remote` describes.
    bool isCurrent(const std::string& path, const Remote& remote) const;
    // The bytes of `path` a download of `remote` continues from.
    std::uint64_t resumableBytes(const std::string& path, const Remote& remote) const;
    // Removes the temporary files no download wants: partial files of `files` (inspected as
    // `remotes`) of another version or of a file already current, those of files `listed` (the
    // revision's files) no longer holds, and leftovers of unfinished writes. Partial files other
    // downloads are writing stay.
    void removeUnwantedPartials(const std::vector<std::string>& listed, const std::vector<std::string>& files,
                                const std::vector<Remote>& remotes);
    // Makes `path` current, as `remote` (its inspection) describes it. `onShare` receives the share of the
    // file's bytes received, ending with 1 when the file is in place.
    void fetch(const std::string& path, const Remote& remote, const std::function<void(double)>& onShare);

    // <repo>/.cache/huggingface/incomplete, where every file of the repository is written first.
    std::filesystem::path temporaryFolder() const;

private:
    std::string urlOf(const std::string& path) const;
    void download(const std::string& subject, const std::string& path, const Remote& remote,
                  const std::filesystem::path& target, const std::function<void(double)>& onShare);
    void receive(const std::string& subject, const Remote& remote, TempFile& file,
                 const std::function<void(double)>& onShare);

    HubConnection& connection_;
    std::string repo_;
    RepoId id_;
    std::filesystem::path repoFolder_;
    std::string commit_;
};

}  // namespace platform::hub
