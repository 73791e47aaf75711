/*
 * Keeps a small text record beside each downloaded file and normalises the ETags that go into such
 * records. A path in the repository is mapped to the record's path, and reading and writing use
 * the same three-line form, so the order of commit, ETag and time must match in both. A record
 * that cannot be parsed is treated like one that does not exist.
 */
#include "platform/hub/FileMetadata.h"

#include <climits>
#include <fstream>

#include "platform/hub/Sha256.h"
#include "platform/hub/TempFile.h"

namespace platform::hub {

std::filesystem::path FileMetadata::location(const std::filesystem::path& repoFolder, std::string_view relativePath) {
    constexpr std::string_view suffix = ".metadata";
    const auto slash = relativePath.rfind('/');
    // The length limit holds for one path component, so the folders are not counted: "a/b.bin"
    // gives nameStart 2 and a component of 14 bytes with the suffix. With a NAME_MAX of 255, names
    // up to 246 bytes stay readable.
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string file = std::string(relativePath) + std::string(suffix);
    // A name the file system takes may be too long for it with the suffix: such a name is kept by its hash.
    if (file.size() - nameStart > NAME_MAX) {
        Sha256 hash;
        hash.update(relativePath.substr(nameStart));
        file = std::string(relativePath.substr(0, nameStart)) + hash.hexDigest() + std::string(suffix);
    }
    return repoFolder / ".cache" / "huggingface" / "download" / std::filesystem::path(file);
}

std::optional<FileMetadata> FileMetadata::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    FileMetadata metadata;
    std::string timestamp;
    if (!std::getline(in, metadata.commitHash) || !std::getline(in, metadata.etag) || !std::getline(in, timestamp)) {
        return std::nullopt;
    }
    try {
        // stoll throws when there is no number and when it overflows; both end in none.
        metadata.timestamp = std::stoll(timestamp);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return metadata;
}

void FileMetadata::write(const std::filesystem::path& file, const std::filesystem::path& temporaryFolder,
                         std::string_view subject) const {
    TempFile out(file, temporaryFolder, std::string(subject));
    out.append(commitHash + "\n" + etag + "\n" + std::to_string(timestamp) + "\n");
    out.commit();
}

std::string normalizedEtag(std::string_view etag) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    // The weak marker stands outside the quotes, so it goes first: W/"abc" becomes abc. The size
    // test keeps a lone quote from serving as both ends.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return std::string(etag);
}

bool isSha256(std::string_view etag) {
    if (etag.size() != 64) return false;
    for (char c : etag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace platform::hub
