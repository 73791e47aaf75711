#include "platform/hub/SnapshotDownloader.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/hub/FileMetadata.h"
#include "platform/hub/HubError.h"
#include "platform/hub/Sha256.h"
#include "platform/hub/TempFile.h"

namespace platform::hub {
namespace {

std::optional<std::uint64_t> parseSize(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc{} || stop != end || text->empty()) return std::nullopt;
    return value;
}

long long unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool hasSize(const std::filesystem::path& file, std::optional<std::uint64_t> size) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    if (!size) return true;
    const auto actual = std::filesystem::file_size(file, error);
    return !error && actual == *size;
}

}  // namespace

SnapshotDownloader::SnapshotDownloader(HubConnection& connection, std::string repo, RepoId id,
                                       std::filesystem::path repoFolder, std::string commit)
    : connection_(connection),
      repo_(std::move(repo)),
      id_(std::move(id)),
      repoFolder_(std::move(repoFolder)),
      commit_(std::move(commit)) {}

std::string SnapshotDownloader::urlOf(const std::string& path) const {
    return connection_.endpoint() + "/" + encodeSegment(id_.owner) + "/" + encodeSegment(id_.name) + "/resolve/" +
           encodeSegment(commit_) + "/" + encodeRemotePath(path);
}

void SnapshotDownloader::fetch(const std::string& path, const Remote& remote,
                               const std::function<void(double)>& onShare) {
    const std::string subject = describeSubject(repo_, path);
    const auto target = joinInside(repoFolder_, repo_, path);
    const auto metadataFile = FileMetadata::location(repoFolder_, path);
    const auto stored = FileMetadata::read(metadataFile);
    if (stored && !remote.etag.empty() && stored->etag == remote.etag && hasSize(target, remote.size)) {
        if (stored->commitHash != remote.commit) {
            FileMetadata{remote.commit, remote.etag, unixNow()}.write(metadataFile, subject);
        }
        onShare(1.0);
        return;
    }
    download(subject, remote, target, onShare);
    FileMetadata{remote.commit, remote.etag, unixNow()}.write(metadataFile, subject);
    onShare(1.0);
}

SnapshotDownloader::Remote SnapshotDownloader::inspect(const std::string& path) {
    const std::string subject = describeSubject(repo_, path);
    const std::string url = urlOf(path);
    const auto head = connection_.head(url, subject);
    Remote remote;
    // A redirected HEAD describes the redirect itself; the X-Linked headers describe the file.
    remote.etag = normalizedEtag(head.header("X-Linked-Etag").value_or(head.header("ETag").value_or("")));
    remote.size = parseSize(head.header("X-Linked-Size"));
    if (!remote.size && head.status < 300) remote.size = parseSize(head.header("Content-Length"));
    remote.commit = head.header("X-Repo-Commit").value_or(commit_);
    remote.downloadUrl = url;
    if (const auto location = head.header("Location"); location && head.status >= 300) {
        auto target = resolveLocation(url, *location);
        if (!target) {
            throw HubError(HubError::Kind::network,
                           "Network error for " + subject + ": redirect to an unsupported location");
        }
        remote.downloadUrl = std::move(*target);
    }
    return remote;
}

void SnapshotDownloader::download(const std::string& subject, const Remote& remote,
                                  const std::filesystem::path& target, const std::function<void(double)>& onShare) {
    TempFile file(target, subject);
    std::optional<Sha256> hash;
    if (isSha256(remote.etag)) hash.emplace();
    std::uint64_t received = 0;
    connection_.get(remote.downloadUrl, subject, [&](std::string_view bytes) {
        // A body longer than announced is refused as soon as it passes the size, not once it is all on disk.
        if (remote.size && received + bytes.size() > *remote.size) {
            throw HubError(HubError::Kind::integrity, "Integrity check failed for " + subject + ": more than the " +
                                                          std::to_string(*remote.size) + " bytes announced");
        }
        file.append(bytes);
        if (hash) hash->update(bytes);
        received += bytes.size();
        if (remote.size && *remote.size > 0) {
            onShare(static_cast<double>(std::min(received, *remote.size)) / static_cast<double>(*remote.size));
        }
    });
    if (remote.size && received != *remote.size) {
        throw HubError(HubError::Kind::integrity, "Integrity check failed for " + subject + ": expected " +
                                                      std::to_string(*remote.size) + " bytes, received " +
                                                      std::to_string(received));
    }
    if (hash && hash->hexDigest() != remote.etag) {
        throw HubError(HubError::Kind::integrity,
                       "Integrity check failed for " + subject + ": SHA-256 differs from " + remote.etag);
    }
    file.commit();
}

}  // namespace platform::hub
