/*
 * Brings files to the version the hub describes in two phases: inspect() turns a HEAD answer into
 * a Remote, and fetch() acts on it. For a file that is not current, download() opens the partial
 * file, receive() fills and checks it, and the rename and the metadata write follow in that order.
 * The ETag and size in Remote drive the later decisions: the partial file's name, whether its
 * bytes can be continued, and which checks apply. A HubError's kind decides whether a partial file
 * is discarded.
 */
#include "platform/hub/SnapshotDownloader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/hub/FileMetadata.h"
#include "platform/hub/HubError.h"
#include "platform/hub/Sha256.h"

namespace platform::hub {
namespace {

// Accepts only a text that is a decimal number from end to end: "1024" gives 1024, while "", "12
// MB" and a number beyond 64 bits give none, which callers treat as an unknown size.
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

// With no size to compare, being a regular file is enough; a file whose size cannot be read counts
// as not matching.
bool hasSize(const std::filesystem::path& file, std::optional<std::uint64_t> size) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    if (!size) return true;
    const auto actual = std::filesystem::file_size(file, error);
    return !error && actual == *size;
}

std::string shortHash(std::string_view text) {
    Sha256 hash;
    hash.update(text);
    return hash.hexDigest().substr(0, 16);
}

// TempFile::removeUnused only considers names with this same ending, so a different one here would
// hide partial files from the sweep.
constexpr std::string_view partialSuffix = ".incomplete";

// "<path hash>-<version hash>.incomplete": short whatever the path, and another name for another version.
std::string partialName(const std::string& path, const SnapshotDownloader::Remote& remote) {
    // The prefixes keep an ETag and a commit with the same text apart. Without an ETag a partial
    // file is continued only within the same commit.
    const std::string version = remote.etag.empty() ? "commit " + remote.commit : "etag " + remote.etag;
    return shortHash(path) + "-" + shortHash(version) + std::string(partialSuffix);
}

// The path hash and version hash of a partial file's name; none for any other name.
std::optional<std::pair<std::string_view, std::string_view>> partialNameParts(std::string_view name) {
    // 33 is 16 hash digits, the '-' at index 16 and 16 more digits. The length is tested first, so
    // name[16] is in range. The views returned point into the caller's name and must not outlive
    // it.
    if (name.size() != 33 + partialSuffix.size() || !name.ends_with(partialSuffix) || name[16] != '-') {
        return std::nullopt;
    }
    return std::pair{name.substr(0, 16), name.substr(17, 16)};
}

// The first byte a 206 answer's "Content-Range: bytes FIRST-LAST/SIZE" holds.
std::optional<std::uint64_t> rangeStart(const std::optional<std::string>& contentRange) {
    constexpr std::string_view unit = "bytes ";
    if (!contentRange || !contentRange->starts_with(unit)) return std::nullopt;
    std::uint64_t first = 0;
    const char* begin = contentRange->data() + unit.size();
    const char* end = contentRange->data() + contentRange->size();
    const auto [stop, error] = std::from_chars(begin, end, first);
    if (error != std::errc{} || stop == end || *stop != '-') return std::nullopt;
    return first;
}

// Feeds the first `bytes` bytes of `file` to `hash`; false when they cannot be read.
bool hashPrefix(const std::filesystem::path& file, std::uint64_t bytes, Sha256& hash) {
    std::ifstream in(file, std::ios::binary);
    std::string buffer(std::size_t{1} << 20, '\0');
    while (bytes > 0 && in) {
        // Reads at most 1 MiB at a time: a prefix of 2.5 MiB takes two full reads and one of half
        // a buffer.
        const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, buffer.size()));
        in.read(buffer.data(), wanted);
        // A short read leaves `hash` fed with part of the prefix, so the caller has to start a new
        // one after false.
        if (in.gcount() != wanted) return false;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(wanted)));
        bytes -= static_cast<std::uint64_t>(wanted);
    }
    return bytes == 0;
}

}  // namespace

SnapshotDownloader::SnapshotDownloader(HubConnection& connection, std::string repo, RepoId id,
                                       std::filesystem::path repoFolder, std::string commit)
    : connection_(connection),
      repo_(std::move(repo)),
      id_(std::move(id)),
      repoFolder_(std::move(repoFolder)),
      commit_(std::move(commit)) {}

// The commit in the URL, rather than a branch name, keeps all files of a snapshot at one revision.
// Segments are encoded one by one, so "a b/c.bin" becomes "a%20b/c.bin".
std::string SnapshotDownloader::urlOf(const std::string& path) const {
    return connection_.endpoint() + "/" + encodeSegment(id_.owner) + "/" + encodeSegment(id_.name) + "/resolve/" +
           encodeSegment(commit_) + "/" + encodeRemotePath(path);
}

std::filesystem::path SnapshotDownloader::temporaryFolder() const {
    return repoFolder_ / ".cache" / "huggingface" / "incomplete";
}

bool SnapshotDownloader::isCurrent(const std::string& path, const Remote& remote) const {
    const auto stored = FileMetadata::read(FileMetadata::location(repoFolder_, path));
    // An empty ETag never counts as a match, so a file the hub gives no ETag for is fetched again
    // each time. The size test catches a stored file cut short or missing although its metadata
    // matches.
    return stored && !remote.etag.empty() && stored->etag == remote.etag &&
           hasSize(joinInside(repoFolder_, repo_, path), remote.size);
}

std::uint64_t SnapshotDownloader::resumableBytes(const std::string& path, const Remote& remote) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(temporaryFolder() / partialName(path, remote), error);
    // Mirrors the cases in which receive() empties the partial file: no announced size, or more
    // bytes than announced. A missing file gives an error and so 0.
    if (error || !remote.size || size > *remote.size) return 0;
    return size;
}

void SnapshotDownloader::removeUnwantedPartials(const std::vector<std::string>& listed,
                                                const std::vector<std::string>& files,
                                                const std::vector<Remote>& remotes) {
    // Path hash -> the version hash wanted, empty for any version (a listed file this snapshot leaves alone).
    std::map<std::string, std::string, std::less<>> wanted;
    // Starts by keeping partial files of any version for every listed path; the loop below then
    // narrows this for the inspected files. A path that is not listed gets no entry here, so its
    // partial files go.
    for (const auto& path : listed) wanted.emplace(shortHash(path), "");
    // `remotes` runs parallel to `files`: entry i must be the inspection of files[i].
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto name = partialName(files[i], remotes[i]);
        // The dereference cannot fail, as partialName() always builds the form partialNameParts()
        // accepts. `name` stays alive for as long as the two views are used.
        const auto [pathHash, versionHash] = *partialNameParts(name);
        if (isCurrent(files[i], remotes[i])) {
            // A current file needs no download, so without an entry its partial files of every
            // version are removed.
            if (const auto found = wanted.find(pathHash); found != wanted.end()) wanted.erase(found);
        } else {
            wanted.insert_or_assign(std::string(pathHash), std::string(versionHash));
        }
    }
    TempFile::removeUnused(temporaryFolder(), [&](std::string_view name) {
        const auto parts = partialNameParts(name);
        // Names of another form, such as the unique ones TempFile makes, can't be continued by a
        // later download; they are unwanted, and removeUnused spares those still locked by a
        // writer.
        if (!parts) return false;
        const auto found = wanted.find(parts->first);
        return found != wanted.end() && (found->second.empty() || found->second == parts->second);
    });
}

void SnapshotDownloader::fetch(const std::string& path, const Remote& remote,
                               const std::function<void(double)>& onShare) {
    const std::string subject = describeSubject(repo_, path);
    const auto metadataFile = FileMetadata::location(repoFolder_, path);
    if (isCurrent(path, remote)) {
        const auto stored = FileMetadata::read(metadataFile);
        // Same content under a new commit: only the metadata is rewritten, and no bytes are
        // downloaded.
        if (stored && stored->commitHash != remote.commit) {
            FileMetadata{remote.commit, remote.etag, unixNow()}.write(metadataFile, temporaryFolder(), subject);
        }
        onShare(1.0);
        return;
    }
    download(subject, path, remote, joinInside(repoFolder_, repo_, path), onShare);
    // Written after the rename, so that metadata for a new version never describes a file that is
    // not yet in place. A stop in between leaves the old ETag, and the next run fetches again.
    FileMetadata{remote.commit, remote.etag, unixNow()}.write(metadataFile, temporaryFolder(), subject);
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
    // Content-Length is used only for an answer below 300, because that of a redirect measures the
    // redirect's own body.
    if (!remote.size && head.status < 300) remote.size = parseSize(head.header("Content-Length"));
    remote.commit = head.header("X-Repo-Commit").value_or(commit_);
    remote.downloadUrl = url;
    if (const auto location = head.header("Location"); location && head.status >= 300) {
        // A Location may be relative, so it is resolved against the URL that was asked.
        auto target = resolveLocation(url, *location);
        if (!target) {
            throw HubError(HubError::Kind::network,
                           "Network error for " + subject + ": redirect to an unsupported location");
        }
        remote.downloadUrl = std::move(*target);
    }
    return remote;
}

void SnapshotDownloader::download(const std::string& subject, const std::string& path, const Remote& remote,
                                  const std::filesystem::path& target, const std::function<void(double)>& onShare) {
    // If another writer holds the named partial file, this opens an empty one under a unique name,
    // and the steps below run the same from byte 0.
    TempFile file(target, temporaryFolder(), subject, partialName(path, remote));
    try {
        receive(subject, remote, file, onShare);
    } catch (const HubError& error) {
        // Bytes that fail a check are not worth continuing; after any other failure the next download
        // continues them.
        if (error.kind() == HubError::Kind::integrity) file.discard();
        throw;
    }
    file.commit();
}

void SnapshotDownloader::receive(const std::string& subject, const Remote& remote, TempFile& file,
                                 const std::function<void(double)>& onShare) {
    // Without a size there is no telling where the file ends, so nothing to continue.
    if (!remote.size || file.size() > *remote.size) file.restart();
    std::optional<Sha256> hash;
    if (isSha256(remote.etag)) {
        hash.emplace();
        // The whole file is checked, also the bytes an earlier download left.
        if (file.size() > 0 && !hashPrefix(file.path(), file.size(), *hash)) {
            file.restart();
            // A new hash is needed, since the failed read may already have fed the old one some
            // bytes.
            hash.emplace();
        }
    }
    const auto report = [&] {
        // An unknown or zero size gives no share and would divide by zero; fetch() still reports 1
        // at the end. A continued file starts above 0: 400 of 1000 bytes reports 0.4.
        if (remote.size && *remote.size > 0) {
            onShare(static_cast<double>(std::min(file.size(), *remote.size)) / static_cast<double>(*remote.size));
        }
    };
    report();
    // A partial file may already hold all bytes, for instance when the earlier run stopped before
    // its rename. The request is then skipped, but the checks below still run.
    const bool complete = file.size() > 0 && remote.size && file.size() == *remote.size;
    if (!complete) {
        const std::uint64_t offset = file.size();
        std::vector<std::string> headers;
        // With 400 bytes present this asks for "bytes=400-", from the first missing byte, as
        // offsets count from 0.
        if (offset > 0) headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        // Has to run before the first body bytes are appended, since it decides whether they
        // extend the file or replace it.
        const auto start = [&](const HttpResponse& answer) {
            if (answer.status == 206) {
                // A missing or unreadable Content-Range compares unequal to the offset too, so it
                // is refused rather than appended at a guessed position.
                if (rangeStart(answer.header("Content-Range")) != offset) {
                    throw HubError(HubError::Kind::integrity, "Integrity check failed for " + subject +
                                                                  ": asked for the bytes from " +
                                                                  std::to_string(offset) + " on, the hub sent others");
                }
                return;
            }
            // The whole body after all: it replaces what the partial file held.
            if (file.size() > 0) {
                file.restart();
                // The old hash covers the bytes just dropped; keeping it would make a correct full
                // body fail the SHA-256 check.
                if (hash) hash.emplace();
            }
        };
        connection_.get(
            remote.downloadUrl, subject,
            [&](std::string_view bytes) {
                // A body longer than announced is refused as soon as it passes the size, not once it is all on disk.
                if (remote.size && file.size() + bytes.size() > *remote.size) {
                    throw HubError(HubError::Kind::integrity, "Integrity check failed for " + subject +
                                                                  ": more than the " + std::to_string(*remote.size) +
                                                                  " bytes announced");
                }
                file.append(bytes);
                if (hash) hash->update(bytes);
                report();
            },
            headers, start);
    }
    // Catches a body that ended early; a longer one was already refused while it arrived. Without
    // an announced size there is no length check.
    if (remote.size && file.size() != *remote.size) {
        throw HubError(HubError::Kind::integrity, "Integrity check failed for " + subject + ": expected " +
                                                      std::to_string(*remote.size) + " bytes, received " +
                                                      std::to_string(file.size()));
    }
    // Runs once, after the last update, because hexDigest() ends the computation. If the ETag is
    // not a SHA-256, `hash` is empty and the size check alone decides.
    if (hash && hash->hexDigest() != remote.etag) {
        throw HubError(HubError::Kind::integrity,
                       "Integrity check failed for " + subject + ": SHA-256 differs from " + remote.etag);
    }
}

}  // namespace platform::hub
