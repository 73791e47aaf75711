/*
 * Checks repository ids and remote file names, maps those names to local paths and percent-encodes
 * them for URLs. joinInside() first runs validateRemotePath() on the name and then checks where
 * the normalized result lands. encodeRemotePath() only encodes and leaves the checking of names to
 * validateRemotePath(). Refusals are thrown as HubError(invalidPath).
 */
#include "platform/hub/RepoPaths.h"

#include <curl/curl.h>

#include <memory>

#include "platform/hub/HubError.h"

namespace platform::hub {
namespace {

constexpr std::size_t maxRepoSegment = 96;

bool isRepoCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Accepts 1 to 96 characters. An underscore may stand at either end, but '-' and '.' may not, so
// "_a" passes while "-a", "a.", "a--b" and "a..b" fail. The edge rule also excludes "." and "..",
// which matters because owner and name become folder names.
bool isValidRepoSegment(std::string_view segment) {
    if (segment.empty() || segment.size() > maxRepoSegment) return false;
    for (char c : segment) {
        if (!isRepoCharacter(c)) return false;
    }
    auto edge = [](char c) { return c == '-' || c == '.'; };
    if (edge(segment.front()) || edge(segment.back())) return false;
    return segment.find("--") == std::string_view::npos && segment.find("..") == std::string_view::npos;
}

[[noreturn]] void refusePath(std::string_view repo, std::string_view path, std::string_view why) {
    throw HubError(HubError::Kind::invalidPath,
                   "Invalid path for " + describeSubject(repo, path) + ": " + std::string(why));
}

}  // namespace

RepoId parseRepoId(std::string_view repo) {
    // Splits at the first slash only. For "a/b/c" the name is "b/c", which fails because '/' is
    // not a repository character, so exactly one slash is accepted.
    const auto slash = repo.find('/');
    if (slash != std::string_view::npos) {
        const auto owner = repo.substr(0, slash);
        const auto name = repo.substr(slash + 1);
        if (isValidRepoSegment(owner) && isValidRepoSegment(name)) {
            return RepoId{std::string(owner), std::string(name)};
        }
    }
    throw HubError(HubError::Kind::invalidPath,
                   "Invalid repository id \"" + describeSubject(repo) + "\": expected owner/name");
}

void validateRemotePath(std::string_view repo, std::string_view path) {
    if (path.empty()) refusePath(repo, path, "empty name");
    if (path.front() == '/') refusePath(repo, path, "absolute path");
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and be refused as control characters.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) refusePath(repo, path, "control character");
        if (c == '\\') refusePath(repo, path, "backslash");
    }
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty segment comes from a doubled or a trailing slash: "a/b/" yields "a", "b" and
        // "". Names that merely begin with a dot, such as ".gitattributes", pass.
        if (segment.empty() || segment == "." || segment == "..") refusePath(repo, path, "bad segment");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

std::filesystem::path joinInside(const std::filesystem::path& root, std::string_view repo, std::string_view path) {
    validateRemotePath(repo, path);
    // Works on the path text alone, so neither the folder nor the file has to exist.
    const auto base = root.lexically_normal();
    auto joined = (root / std::filesystem::path(std::string(path))).lexically_normal();
    const auto relative = joined.lexically_relative(base);
    // From base "/m/x", a joined "/m/x/a" gives "a" and is accepted, while "/m/y" would give
    // "../y" and be refused. An empty result means that no relative path could be formed.
    if (relative.empty() || *relative.begin() == "..") refusePath(repo, path, "outside the repository folder");
    return joined;
}

// Escapes '/' too, as "%2F", so text passed here stays a single URL segment.
std::string encodeSegment(std::string_view segment) {
    // A zero length would make curl measure the text with strlen.
    if (segment.empty()) return {};
    // curl_easy_escape has ignored its handle since 7.82; a null handle is documented as accepted.
    std::unique_ptr<char, decltype(&curl_free)> escaped(curl_easy_escape(nullptr, segment.data(),
                                                                         static_cast<int>(segment.size())),
                                                        &curl_free);
    if (!escaped) throw std::bad_alloc();
    return escaped.get();
}

// Encodes piece by piece to keep the separators literal: "a b/c#.json" becomes "a%20b/c%23.json".
std::string encodeRemotePath(std::string_view path) {
    std::string encoded;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        encoded += encodeSegment(
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        encoded += '/';
        start = end + 1;
    }
    return encoded;
}

}  // namespace platform::hub
