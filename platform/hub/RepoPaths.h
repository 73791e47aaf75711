#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Checks on every name that comes from a caller or from the hub before it reaches a URL or the
// file system, and the encodings that put them into URLs.
namespace platform::hub {

// A repository id split into its two segments.
struct RepoId {
    std::string owner;
    std::string name;
};

// "owner/name": exactly two segments of letters, digits, '-', '_' and '.', neither starting nor
// ending with '-' or '.', without "--" or "..", at most 96 characters each.
// Throws HubError(invalidPath) naming the id otherwise.
RepoId parseRepoId(std::string_view repo);

// A repository file name: relative, '/'-separated, no empty, "." or ".." segment, no backslash,
// NUL or other control character. Throws HubError(invalidPath) naming the repository and file.
void validateRemotePath(std::string_view repo, std::string_view path);

// root / path for a valid remote path, checked to lie inside root.
std::filesystem::path joinInside(const std::filesystem::path& root, std::string_view repo, std::string_view path);

// Percent-encodes everything but the unreserved characters (letters, digits, "-._~").
std::string encodeSegment(std::string_view segment);

// A remote path with each segment encoded and the '/' separators kept.
std::string encodeRemotePath(std::string_view path);

}  // namespace platform::hub
