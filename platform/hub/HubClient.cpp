/*
 * Lists the files of a model repository and brings a chosen set of them into a local folder.
 * Online, a listing is fetched and parsed first, its names are filtered by globs, and download()
 * then checks, inspects and fetches them one after another over a single connection. In offline
 * mode the listing and the snapshot by repository name answer from the files already in the
 * folder. The client's settings are fixed at construction; the default endpoint is the one piece
 * of state shared between clients and sits behind a mutex.
 */
#include "platform/hub/HubClient.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/hub/HubConnection.h"
#include "platform/hub/RepoPaths.h"
#include "platform/hub/SnapshotDownloader.h"
#include "platform/hub/TempFile.h"
#include "platform/log/SystemLog.h"
#include "platform/sys/SystemInfo.h"

namespace platform::hub {
namespace {

// Guards endpointOverride, which any thread may replace while another constructs a client.
std::mutex endpointMutex;
std::optional<std::string> endpointOverride;

bool matchesAny(const std::string& path, const std::vector<std::string>& globs) {
    // No globs means no restriction, so every path matches.
    if (globs.empty()) return true;
    // With flags 0 a star also matches slashes: "*.json" takes "sub/a.json" as well as "a.json".
    // One matching glob is enough.
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& glob) { return ::fnmatch(glob.c_str(), path.c_str(), 0) == 0; });
}

void validateRevision(std::string_view repo, std::string_view revision) {
    // Bytes are compared as unsigned, so that those of UTF-8 text, 0x80 and up, are not taken for
    // control characters.
    const bool control = std::any_of(revision.begin(), revision.end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (revision.empty() || control) {
        throw HubError(HubError::Kind::invalidPath, "Invalid revision for " + describeSubject(repo));
    }
}

std::string requireString(const rapidjson::Value& object, const char* key, const std::string& source) {
    // FindMember may be called on objects only, so another kind of value has to be ruled out
    // first; it ends in the same error as a missing key.
    if (object.IsObject()) {
        const auto member = object.FindMember(key);
        if (member != object.MemberEnd() && member->value.IsString()) {
            // Passing the length keeps a string whole even when it contains a zero byte.
            return {member->value.GetString(), member->value.GetStringLength()};
        }
    }
    throw HubError(HubError::Kind::invalidData, "Invalid answer from the hub for " + source + ": no \"" + key + "\"");
}

// The free space of the file system `folder` is on, asked of its nearest folder that exists.
std::optional<std::uint64_t> fileSystemFreeSpace(const std::filesystem::path& folder) {
    auto existing = folder;
    std::error_code error;
    // Before a first download the folder does not exist yet, so the search climbs: for /data/a/b
    // with only /data present it stops at /data. The root is its own parent, which ends the loop
    // there, and a relative path can run out to empty, which stands for the current folder.
    while (!existing.empty() && !std::filesystem::exists(existing, error) && existing != existing.parent_path()) {
        existing = existing.parent_path();
    }
    const auto space = std::filesystem::space(existing.empty() ? "." : existing, error);
    if (error) {
        platform::log::write(platform::log::LogType::error, "parlo.hub", "download",
                             "Cannot tell the free space of " + folder.string() + ": " + error.message());
        return std::nullopt;
    }
    // This is the space open to an unprivileged process, which can be less than all that is free.
    return space.available;
}

// "10.0 GiB (10737418240 bytes)".
std::string describeBytes(std::uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    // Below 1024 the exact count says it all. Above, the first division has already been made when
    // the loop starts, so unit 0 is KiB: 1536 gives "1.5 KiB (1536 bytes)". The loop stops at TiB,
    // however large the value.
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return std::string(text) + " (" + std::to_string(bytes) + " bytes)";
}

// Refuses a snapshot whose files, those still to fetch, need more than the free space of the repository folder.
void requireFreeSpace(const SnapshotDownloader& downloader, const std::vector<std::string>& files,
                      const std::vector<SnapshotDownloader::Remote>& remotes, const std::filesystem::path& folder,
                      const std::string& subject,
                      const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& freeSpace) {
    // The two lists run in parallel, remotes[i] describing files[i]. A file of 100 bytes with 40
    // resumable ones and a current file of 50 add up to 60. Files of unknown size are left out, so
    // the sum is a lower bound.
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!remotes[i].size || downloader.isCurrent(files[i], remotes[i])) continue;
        needed += *remotes[i].size - downloader.resumableBytes(files[i], remotes[i]);
    }
    // With nothing known to be needed, the free space is not even asked for.
    if (needed == 0) return;
    const auto available = freeSpace(folder);
    // Unknown free space does not stop the snapshot, and a need that equals the free space passes.
    if (available && needed > *available) {
        throw HubError(HubError::Kind::io, "Not enough free space for " + subject + ": its files need " +
                                               describeBytes(needed) + ", " + folder.string() + " has " +
                                               describeBytes(*available) + " free");
    }
}

}  // namespace

// Defaults are read once here, so a later setDefaultEndpoint affects only clients constructed
// after it. Trailing slashes are cut from the endpoint because fetchListing appends a path that
// begins with one.
HubClient::HubClient(HubClientOptions options)
    : downloadBase_(options.downloadBase.value_or(defaultDownloadBase())),
      token_(std::move(options.token)),
      endpoint_(options.endpoint.value_or(defaultEndpoint())),
      offline_(options.useOfflineMode.value_or(false)),
      limits_(options.limits),
      freeSpace_(options.freeSpace ? std::move(options.freeSpace) : fileSystemFreeSpace) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::string HubClient::defaultEndpoint() {
    std::lock_guard lock(endpointMutex);
    return endpointOverride.value_or(PARLO_DEFAULT_HUB_ENDPOINT);
}

void HubClient::setDefaultEndpoint(std::optional<std::string> endpoint) {
    std::lock_guard lock(endpointMutex);
    // None takes the override away, and defaultEndpoint() falls back to the built-in address.
    endpointOverride = std::move(endpoint);
}

std::filesystem::path HubClient::defaultDownloadBase() {
    const char* documents = std::getenv("XDG_DOCUMENTS_DIR");
    // An empty variable counts as unset; the path would otherwise become relative to the current
    // folder.
    if (documents && *documents) return std::filesystem::path(documents) / "huggingface";
    return std::filesystem::path(platform::sys::homeFolder()) / "Documents" / "huggingface";
}

std::filesystem::path HubClient::localRepoLocation(std::string_view repo) const {
    const auto id = parseRepoId(repo);
    return downloadBase_ / "models" / id.owner / id.name;
}

std::vector<std::string> HubClient::listFiles(std::string_view repo, std::string_view revision,
                                              const std::vector<std::string>& globs, std::stop_token stop) const {
    // The result is dropped: the call stands here so that a name it refuses fails alike online and
    // offline.
    parseRepoId(repo);
    if (offline_) return listLocal(repo, globs);
    HubConnection connection(endpoint_, token_, limits_, std::move(stop));
    return fetchListing(connection, repo, revision, globs).files;
}

std::filesystem::path HubClient::snapshot(std::string_view repo, std::string_view revision,
                                          const std::vector<std::string>& globs, const ProgressHandler& handler,
                                          std::stop_token stop) const {
    parseRepoId(repo);
    auto folder = localRepoLocation(repo);
    if (offline_) {
        // One matching local file is enough here. Without the hub there is no listing to compare
        // with, so a partial copy is accepted too.
        if (listLocal(repo, globs).empty()) {
            throw HubError(HubError::Kind::offlineMissing,
                           "Offline, and no local copy of " + describeSubject(repo) + " holds the requested files");
        }
        // Nothing is transferred, but the handler still gets one finished report, so a caller
        // waiting for completion sees it.
        Progress progress(0);
        progress.finish();
        if (handler) handler(progress);
        return folder;
    }

    HubConnection connection(endpoint_, token_, limits_, std::move(stop));
    // The whole listing, so that partial files of the files it no longer holds can go.
    const auto listing = fetchListing(connection, repo, revision, {}, false);
    return download(connection, listing, matching(listing.files, globs), handler);
}

// Takes the names and the commit from a listing fetched earlier, so several snapshots can be made
// of one commit without asking for the listing again.
std::filesystem::path HubClient::snapshot(const Listing& listing, const std::vector<std::string>& globs,
                                          const ProgressHandler& handler, std::stop_token stop) const {
    HubConnection connection(endpoint_, token_, limits_, std::move(stop));
    return download(connection, listing, matching(listing.files, globs), handler);
}

std::filesystem::path HubClient::download(HubConnection& connection, const Listing& listing,
                                          const std::vector<std::string>& files, const ProgressHandler& handler) const {
    const auto id = parseRepoId(listing.repo);
    const std::string subject = describeSubject(listing.repo);
    // Each file costs a request before its download, so the count is limited before the first one
    // is sent.
    if (files.size() > maxSnapshotFiles) {
        throw HubError(HubError::Kind::invalidData, "Too many files for " + subject + ": the snapshot would hold " +
                                                        std::to_string(files.size()) + ", at most " +
                                                        std::to_string(maxSnapshotFiles) + " are taken");
    }
    // Listings may arrive here with unchecked names, so all chosen ones are checked before any of
    // them is inspected or fetched.
    for (const auto& file : files) validateRemotePath(listing.repo, file);
    auto folder = localRepoLocation(listing.repo);
    SnapshotDownloader downloader(connection, listing.repo, id, folder, listing.commit);
    // Every file's HEAD first, so that the progress knows how many bytes the snapshot holds.
    std::vector<SnapshotDownloader::Remote> remotes;
    std::vector<std::uint64_t> sizes;
    for (const auto& file : files) {
        remotes.push_back(downloader.inspect(file));
        // Pushed in step with files, as the later loops use one index for all three lists. An
        // unknown size counts as 0 bytes in the progress.
        sizes.push_back(remotes.back().size.value_or(0));
    }
    // Done before the free space is measured, so that space given up by old partial files counts.
    // It gets the full listing as well as the chosen files, to tell files gone from the repository
    // from those merely not asked for.
    downloader.removeUnwantedPartials(listing.files, files, remotes);
    requireFreeSpace(downloader, files, remotes, folder, subject, freeSpace_);
    Progress progress(static_cast<std::int64_t>(files.size()), sizes);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The index ties the share to its file's place in sizes. The handler is called only when
        // advance() returns true.
        downloader.fetch(files[i], remotes[i], [&](double share) {
            if (progress.advance(i, share) && handler) handler(progress);
        });
    }
    // The last report does not depend on the loop, so a snapshot of no files also ends with one
    // call to the handler.
    progress.finish();
    if (handler) handler(progress);
    return folder;
}

HubClient::Listing HubClient::listing(std::string_view repo, std::string_view revision, std::stop_token stop) const {
    parseRepoId(repo);
    // A listing carries the commit, which the names found by listLocal cannot supply.
    if (offline_) throw HubError(HubError::Kind::offlineMissing, "Offline: no listing of " + describeSubject(repo));
    HubConnection connection(endpoint_, token_, limits_, std::move(stop));
    // Names are checked when a snapshot takes them: a bad name elsewhere in the repository must not stop a
    // search that never downloads it.
    return fetchListing(connection, repo, revision, {}, false);
}

std::vector<std::string> HubClient::matching(const std::vector<std::string>& files,
                                             const std::vector<std::string>& globs) {
    std::vector<std::string> matched;
    std::copy_if(files.begin(), files.end(), std::back_inserter(matched),
                 [&](const std::string& file) { return matchesAny(file, globs); });
    return matched;
}

HubClient::Listing HubClient::fetchListing(HubConnection& connection, std::string_view repo, std::string_view revision,
                                           const std::vector<std::string>& globs, bool validateNames) const {
    // Runs before the revision becomes part of the URL, so a bad one costs no request.
    validateRevision(repo, revision);
    const auto id = parseRepoId(repo);
    const std::string subject = describeSubject(repo);
    const std::string url = connection.endpoint() + "/api/models/" + encodeSegment(id.owner) + "/" +
                            encodeSegment(id.name) + "/revision/" + encodeSegment(revision);
    // Read into memory, so bounded: a hub that sends more is broken or hostile.
    std::string body;
    connection.get(url, subject, [&](std::string_view chunk) {
        // Tested before appending, so the body does not grow past the limit even by one chunk; an
        // answer of exactly the limit is taken.
        if (body.size() + chunk.size() > maxAnswerBytes) {
            // The shift by 20 turns bytes into units of 1048576 for the message: 67108864 would
            // read as 64.
            throw HubError(HubError::Kind::invalidData, "Invalid answer from the hub for " + subject +
                                                            ": the listing is larger than " +
                                                            std::to_string(maxAnswerBytes >> 20) + " MB");
        }
        body.append(chunk);
    });
    return parseListing(body, repo, globs, validateNames);
}

HubClient::Listing HubClient::parseListing(std::string_view body, std::string_view repo,
                                           const std::vector<std::string>& globs, bool validateNames) {
    const std::string subject = describeSubject(repo);
    const auto document = parseJson(body, "the hub's answer for " + subject);
    Listing listing;
    listing.repo = std::string(repo);
    // This also proves that the document is an object, which the FindMember below depends on.
    listing.commit = requireString(*document, "sha", subject);
    const auto siblings = document->FindMember("siblings");
    if (siblings == document->MemberEnd() || !siblings->value.IsArray()) {
        throw HubError(HubError::Kind::invalidData, "Invalid answer from the hub for " + subject + ": no \"siblings\"");
    }
    for (const auto& sibling : siblings->value.GetArray()) {
        auto name = requireString(sibling, "rfilename", subject);
        // Filtering comes first, so a bad name that no glob asks for does not fail the listing.
        if (!matchesAny(name, globs)) continue;
        if (validateNames) validateRemotePath(repo, name);
        listing.files.push_back(std::move(name));
    }
    return listing;
}

// Uses the error-code forms throughout: a folder that does not exist ends the loop at once and
// gives an empty list, which snapshot() reports as a missing local copy.
std::vector<std::string> HubClient::listLocal(std::string_view repo, const std::vector<std::string>& globs) const {
    const auto folder = localRepoLocation(repo);
    std::vector<std::string> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // FileMetadata keeps its records under this folder, and they are not repository files.
        // Only the one at the top is skipped; a folder of that name deeper down is searched like
        // the others.
        if (it.depth() == 0 && name == ".cache") {
            it.disable_recursion_pending();
            continue;
        }
        // Kept apart from the loop's own error, so that an entry whose type cannot be read is
        // passed over without ending the search.
        std::error_code statusError;
        if (!it->is_regular_file(statusError) || TempFile::isTemporaryName(name)) continue;
        // Relative and with forward slashes, the form in which the globs are matched against the
        // hub's names too.
        auto relative = it->path().lexically_relative(folder).generic_string();
        if (matchesAny(relative, globs)) files.push_back(std::move(relative));
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<JsonDocument> HubClient::readTokenizerConfig(const std::filesystem::path& folder) const {
    const auto file = folder / "tokenizer_config.json";
    std::error_code error;
    // This file is optional, so its absence gives none, while one that exists goes to the parser.
    if (!std::filesystem::exists(file, error)) return std::nullopt;
    return readJsonFile(file);
}

// Unlike the configuration, this file is not tested for first: the path goes straight to
// readJsonFile.
JsonDocument HubClient::readTokenizerData(const std::filesystem::path& folder) const {
    return readJsonFile(folder / "tokenizer.json");
}

}  // namespace platform::hub
