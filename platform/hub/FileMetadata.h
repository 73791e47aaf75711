#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the client remembers about each downloaded file, so that a later snapshot can tell an
// unchanged file from a changed one with a HEAD request alone. Stored as three lines (commit,
// ETag, download time in Unix seconds) at <repo>/.cache/huggingface/download/<path>.metadata (a
// file name too long for the suffix is replaced by its SHA-256).
namespace platform::hub {

struct FileMetadata {
    std::string commitHash;
    std::string etag;
    long long timestamp = 0;

    // The metadata file of `relativePath` (already validated) in the local repository folder.
    static std::filesystem::path location(const std::filesystem::path& repoFolder, std::string_view relativePath);
    // None when the file is absent or not in the expected form.
    static std::optional<FileMetadata> read(const std::filesystem::path& file);
    // Replaces the file atomically (a temporary file in `temporaryFolder` and a rename). Throws
    // HubError(io) naming `subject`.
    void write(const std::filesystem::path& file, const std::filesystem::path& temporaryFolder,
               std::string_view subject) const;
};

// An ETag as the hub sends it, without a weak marker and quotes.
std::string normalizedEtag(std::string_view etag);

// Whether an ETag is a SHA-256 digest (64 lower-case hexadecimal digits), which the body must hash to.
bool isSha256(std::string_view etag);

}  // namespace platform::hub
