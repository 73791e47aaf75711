#include "tests/platform/hub/TestHub.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::hub::loopback {
namespace {

constexpr const char* binaryType = "application/octet-stream";

// A file's bytes, shared by its entry, its blob and the answers that send it: a served model weighs gigabytes.
using Content = std::shared_ptr<const std::string>;

// The large flag decides whether the hub sends the bytes itself or redirects to the CDN. The etag
// is stored bare; quotes are added when a header is written.
struct FileEntry {
    Content content;
    bool large = false;
    std::string etag;
};

// Names in extraNames appear in the listing but have no entry in files, so resolving one gives a
// 404 unless a file of that name was also put.
struct Repository {
    std::map<std::string, FileEntry> files;
    std::vector<std::string> extraNames;
    std::size_t listingPadding = 0;
    std::string commit;
};

// Stored in State::blobs under the content's SHA-256. The path is that of the last large file put
// with these bytes, and serveBlob uses it to look up a fault.
struct Blob {
    Content content;
    std::string path;
};

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, count
    // as below 0x20 and be escaped wrongly.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // An escape takes six characters and the terminator, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The test's thread and the servers' workers share this, so the maps and the log are used under
// the mutex. It is not recursive: findRevision and nextCommit expect the caller to hold it, while
// record and waitFor take it themselves and would deadlock if it were already held.
struct TestHub::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Repository> repos;
    std::map<std::string, Blob> blobs;
    std::optional<std::string> token;
    int failStatus = 0;
    std::string failCode;
    std::string failPart;
    // Keyed by file path without the repository, so files of the same path in two repositories
    // share a fault.
    std::map<std::string, BodyFault> faults;
    bool ranges = true;
    std::chrono::milliseconds stall{0};
    bool stallHeaders = false;
    // Atomic because the oversize provider adds to it without holding the mutex while a test may
    // be reading it.
    std::atomic<std::size_t> oversizeSent{0};
    std::vector<RecordedRequest> log;
    unsigned commits = 0;

    httplib::Server hub;
    httplib::Server cdn;
    int hubPort = 0;
    int cdnPort = 0;
    std::thread hubThread;
    std::thread cdnThread;

    // Runs before routing, so requests that are later refused or match no route are logged too. A
    // missing header stays nullopt, which keeps it distinct from an empty one.
    void record(const char* server, const httplib::Request& request) {
        std::lock_guard lock(mutex);
        RecordedRequest entry{server, request.method, request.path, std::nullopt, std::nullopt};
        if (request.has_header("Authorization")) entry.authorization = request.get_header_value("Authorization");
        if (request.has_header("Range")) entry.range = request.get_header_value("Range");
        if (!ranges) {
            // httplib answers the ranges it parsed from the header before routing; the request is its own
            // object, handed to us as const.
            const_cast<httplib::Request&>(request).ranges.clear();
        }
        log.push_back(std::move(entry));
    }

    // Waits for the stall time, or less when the hub stops.
    void waitStall() { waitFor(stall); }
    // Waits for `time`, never less unless the hub stops; false when it stops.
    bool waitFor(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, true when stopping, hence the negation. The
        // predicate also keeps a spurious wake-up from ending the wait early.
        return !wake.wait_for(lock, time, [this] { return stopping; });
    }

    // The returned pointer leads into repos, so it may be used only while the caller still holds
    // the mutex.
    const Repository* findRevision(const httplib::Request& request, httplib::Response& response) const;
    httplib::Server::HandlerResponse screenHubRequest(const httplib::Request& request, httplib::Response& response);
    void serveRevision(const httplib::Request& request, httplib::Response& response);
    void serveResolve(const httplib::Request& request, httplib::Response& response);
    void serveBlob(const httplib::Request& request, httplib::Response& response);
    void serveBody(const httplib::Request& request, httplib::Response& response, const Content& shared,
                   BodyFault fault);
    // The counter makes each commit differ from the one before even if the content is the same.
    // The 64 digits of the hash are cut to the 40 of a git commit id.
    std::string nextCommit() { return sha256Hex("commit " + std::to_string(++commits)).substr(0, 40); }
};

// The order counts: the request is logged first, a switched-on failure wins over a bad token, and
// a refused request is answered without the stall. Handled ends the request here; Unhandled lets
// routing go on.
httplib::Server::HandlerResponse TestHub::State::screenHubRequest(const httplib::Request& request,
                                                                  httplib::Response& response) {
    record("hub", request);
    bool stallFirst = false;
    {
        std::lock_guard lock(mutex);
        // An empty failPart is found in every path, so the failure then applies to all hub
        // requests.
        if (failStatus != 0 && request.path.find(failPart) != std::string::npos) {
            response.status = failStatus;
            if (!failCode.empty()) response.set_header("X-Error-Code", failCode);
            response.set_content("{\"error\":\"failure switched on\"}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A request without the header yields an empty value, which cannot equal the expected one,
        // so it gets the 401 as well.
        if (token && request.get_header_value("Authorization") != "Bearer " + *token) {
            response.status = 401;
            response.set_content("{\"error\":\"Invalid credentials\"}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        stallFirst = stallHeaders && stall.count() > 0;
    }
    // The wait comes after the lock's scope because waitFor takes the same mutex; the decision was
    // saved in stallFirst while it was held.
    if (stallFirst) waitStall();
    return httplib::Server::HandlerResponse::Unhandled;
}

// The repository of a request's first two captures at the revision of its third (the branch "main"
// or the current commit); none, with a 404 and the hub's error code, when either is unknown.
const Repository* TestHub::State::findRevision(const httplib::Request& request, httplib::Response& response) const {
    // The key has the form "owner/name", as in putFile: captures "o" and "n" look up "o/n".
    const auto found = repos.find(std::string(request.matches[1]) + "/" + std::string(request.matches[2]));
    const char* errorCode = nullptr;
    if (found == repos.end()) {
        errorCode = "RepoNotFound";
    } else if (request.matches[3] != "main" && request.matches[3] != found->second.commit) {
        errorCode = "RevisionNotFound";
    }
    if (!errorCode) return &found->second;
    response.status = 404;
    response.set_header("X-Error-Code", errorCode);
    return nullptr;
}

// Holds the lock to the end, since the listing is built straight from the repository's maps. The
// sha it reports is the current commit, also when the request said "main".
void TestHub::State::serveRevision(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    const auto* found = findRevision(request, response);
    if (!found) return;
    const std::string repo = std::string(request.matches[1]) + "/" + std::string(request.matches[2]);
    std::string siblings;
    auto add = [&](const std::string& name) {
        // The comma goes before every name but the first, which is recognised by siblings still
        // being empty.
        siblings += (siblings.empty() ? "" : ",") + std::string("{\"rfilename\":") + jsonString(name) + "}";
    };
    for (const auto& [name, file] : found->files) add(name);
    for (const auto& name : found->extraNames) add(name);
    // The padding is a separate JSON member, so the answer grows by that many bytes while the list
    // of files stays the same.
    const std::string padding = found->listingPadding
                                    ? ",\"padding\":\"" + std::string(found->listingPadding, 'x') + "\""
                                    : "";
    response.set_content("{\"id\":" + jsonString(repo) + ",\"sha\":\"" + found->commit + "\",\"siblings\":[" +
                             siblings + "]" + padding + "}",
                         "application/json");
}

// Large files end here with a redirect; small ones go on to serveBody once everything needed has
// been taken out of the shared state.
void TestHub::State::serveResolve(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.matches[4];
    std::unique_lock lock(mutex);
    const auto* found = findRevision(request, response);
    if (!found) return;
    const auto file = found->files.find(path);
    if (file == found->files.end()) {
        response.status = 404;
        response.set_header("X-Error-Code", "EntryNotFound");
        return;
    }
    // Set before the branch, so a redirect and a direct answer both tell which commit "main" stood
    // for.
    response.set_header("X-Repo-Commit", found->commit);
    if (file->second.large) {
        response.status = 302;
        response.set_header("Location", "http://127.0.0.1:" + std::to_string(cdnPort) + "/blobs/" + file->second.etag);
        // The redirect itself carries the digest and size, so a client can learn both without
        // asking the CDN.
        response.set_header("X-Linked-Etag", inQuotes(file->second.etag));
        response.set_header("X-Linked-Size", std::to_string(file->second.content->size()));
        return;
    }
    response.set_header("ETag", inQuotes(file->second.etag));
    // Copying the shared pointer keeps these bytes alive after the unlock, even if a test replaces
    // or removes the file during the transfer.
    const auto content = file->second.content;
    const auto fault = faults.contains(path) ? faults.at(path) : BodyFault::none;
    // A body may take long to send or wait for the stall time, which needs this mutex, so the lock
    // ends first.
    lock.unlock();
    serveBody(request, response, content, fault);
}

void TestHub::State::serveBlob(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Blobs are found by digest alone. removeFile leaves them in place, so an address from an
    // earlier redirect still works after the file is gone.
    const auto blob = blobs.find(request.matches[1]);
    if (blob == blobs.end()) {
        response.status = 404;
        return;
    }
    response.set_header("ETag", inQuotes(blob->first));
    const auto content = blob->second.content;
    const auto fault = faults.contains(blob->second.path) ? faults.at(blob->second.path) : BodyFault::none;
    lock.unlock();
    serveBody(request, response, content, fault);
}

// Runs without the mutex. Providers are called after this function has returned, so they capture
// the content by value, either as a shared pointer or as a copy.
void TestHub::State::serveBody(const httplib::Request& request, httplib::Response& response, const Content& shared,
                               BodyFault fault) {
    const std::string& content = *shared;
    const std::size_t half = content.size() / 2;
    // HEAD takes the faultless way whatever is set, so its headers describe the true file and a
    // fault shows only in a GET.
    if (request.method == "HEAD" || fault == BodyFault::none) {
        // An empty file goes out as plain content, so no provider is set up for zero bytes.
        if (content.empty()) {
            response.set_content(content, binaryType);
            return;
        }
        // Sent from the shared bytes as the connection takes them, never copied.
        response.set_content_provider(content.size(), binaryType,
                                      [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          return sink.write(shared->data() + offset, length);
                                      });
    } else if (fault == BodyFault::truncate) {
        // The announced length is that of the half, so the answer looks complete: a 9-byte file
        // arrives as 4 bytes with no transport error.
        response.set_content(content.substr(0, half), binaryType);
    } else if (fault == BodyFault::corrupt) {
        auto altered = content;
        // XOR with a nonzero value always changes the byte and keeps the length, so size checks
        // pass and a digest check does not: 'a' (0x61) becomes ';' (0x3b).
        if (!altered.empty()) altered[0] = static_cast<char>(altered[0] ^ 0x5a);
        response.set_content(altered, binaryType);
    } else if (fault == BodyFault::oversize) {
        // A chunked answer announces no length, so the client can notice the excess only by
        // counting what arrives.
        response.set_chunked_content_provider(binaryType, [this, content](std::size_t, httplib::DataSink& sink) {
            // The limit is 268435456 bytes. It applies to the hub's running total, which is not
            // reset between requests.
            constexpr std::size_t offered = std::size_t{256} << 20;
            while (oversizeSent < offered && !content.empty()) {
                // A failed write means the client has gone; returning false ends the answer, and
                // the total shows how much was written before that.
                if (!sink.write(content.data(), content.size())) return false;
                oversizeSent += content.size();
            }
            sink.done();
            return true;
        });
    } else if (fault == BodyFault::cut) {
        // httplib hands the provider the range asked for, the whole file without one.
        response.set_content_provider(content.size(), binaryType,
                                      [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // The length announced is the full one, but after half
                                          // of it the false return breaks the connection. For a
                                          // range of 100 bytes, 50 are sent.
                                          sink.write(shared->data() + offset, length / 2);
                                          return false;
                                      });
    } else if (fault == BodyFault::trickle) {
        response.set_content_provider(content.size(), binaryType,
                                      [this, shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // httplib calls again with the advanced offset until all
                                          // is sent. At 16 bytes per 20 ms that is at most 800
                                          // bytes a second, and a stopping hub ends it because
                                          // waitFor returns false.
                                          return sink.write(shared->data() + offset,
                                                            std::min<std::size_t>(length, 16)) &&
                                                 waitFor(std::chrono::milliseconds(20));
                                      });
    } else {
        response.set_content_provider(content.size(), binaryType,
                                      [this, content, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // A 10-byte file sends 5 bytes, then the next call, at
                                          // offset 5, waits before sending the other 5. A range
                                          // that starts beyond 0 waits before its first byte.
                                          if (offset == 0) return sink.write(content.data(), half);
                                          waitStall();
                                          return sink.write(content.data() + offset, content.size() - offset);
                                      });
    }
}

// Handlers are registered and ports bound before the threads start, so no request meets a
// half-prepared server. The handlers' reference to State stays valid because it lives on the heap
// until the destructor has joined both threads.
TestHub::TestHub() : state_(std::make_unique<State>()) {
    State& s = *state_;
    for (auto* server : {&s.hub, &s.cdn}) {
        // An idle kept-alive connection occupies a worker for at most a second, which also limits
        // how long stopping has to wait for it.
        server->set_keep_alive_timeout(1);
        // Headers and body go out in separate writes; without this, delayed ACKs add 40 ms to each.
        server->set_tcp_nodelay(true);
    }
    s.hub.set_pre_routing_handler([&s](const httplib::Request& request, httplib::Response& response) {
        return s.screenHubRequest(request, response);
    });
    s.hub.Get(R"(/api/models/([^/]+)/([^/]+)/revision/(.+))",
              [&s](const httplib::Request& request, httplib::Response& response) {
                  s.serveRevision(request, response);
              });
    // Only the last capture may contain slashes: "/o/n/resolve/main/deep/x.bin" gives "o", "n",
    // "main" and "deep/x.bin".
    s.hub.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))",
              [&s](const httplib::Request& request, httplib::Response& response) {
                  s.serveResolve(request, response);
              });
    // The CDN only records; the token, the switched-on failure and the stall before headers apply
    // to the hub alone.
    s.cdn.set_pre_routing_handler([&s](const httplib::Request& request, httplib::Response&) {
        s.record("cdn", request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.cdn.Get(R"(/blobs/([0-9a-f]+))",
              [&s](const httplib::Request& request, httplib::Response& response) { s.serveBlob(request, response); });

    // The system picks free ports, so several hubs can run at once.
    s.hubPort = s.hub.bind_to_any_port("127.0.0.1");
    s.cdnPort = s.cdn.bind_to_any_port("127.0.0.1");
    // Thrown before any thread exists; destroying a joinable std::thread while unwinding would
    // terminate the program.
    if (s.hubPort <= 0 || s.cdnPort <= 0) throw std::runtime_error("test hub: cannot bind to 127.0.0.1");
    s.hubThread = std::thread([&s] { s.hub.listen_after_bind(); });
    s.cdnThread = std::thread([&s] { s.cdn.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, which would leave the
    // destructor waiting on accept() for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.hub.is_running() || !s.cdn.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Setting the flag under the mutex keeps a handler from missing the wake-up between its check and
// its sleep. Without the wake-up, the joins could last as long as the stall. State is destroyed
// only after both threads have ended.
TestHub::~TestHub() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->hub.stop();
    state_->cdn.stop();
    state_->hubThread.join();
    state_->cdnThread.join();
}

// The ports are written once, in the constructor, so these getters need no lock.
std::string TestHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(state_->hubPort); }
std::string TestHub::cdnEndpoint() const { return "http://127.0.0.1:" + std::to_string(state_->cdnPort); }
int TestHub::hubPort() const { return state_->hubPort; }
int TestHub::cdnPort() const { return state_->cdnPort; }

// Creates the repository on first use and replaces a file already at that path.
void TestHub::putFile(const std::string& repo, const std::string& path, std::string content, bool large) {
    std::lock_guard lock(state_->mutex);
    auto& repository = state_->repos[repo];
    FileEntry entry{std::make_shared<const std::string>(std::move(content)), large, {}};
    // Small files carry an opaque 40-digit ETag as git blobs do; large ones their SHA-256.
    entry.etag = large ? sha256Hex(*entry.content) : sha256Hex("blob " + *entry.content).substr(0, 40);
    // Must come before the next line, which moves the entry's etag and content away. The blob
    // shares the bytes with the entry.
    if (large) state_->blobs[entry.etag] = Blob{entry.content, path};
    repository.files[path] = std::move(entry);
    // The commit id changes with every put, so a request for the previous one now gets
    // RevisionNotFound.
    repository.commit = state_->nextCommit();
}

// An unknown repository throws std::out_of_range, whereas an unknown path is ignored but still
// yields a new commit.
void TestHub::removeFile(const std::string& repo, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    auto& repository = state_->repos.at(repo);
    repository.files.erase(path);
    repository.commit = state_->nextCommit();
}

void TestHub::listName(const std::string& repo, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto& repository = state_->repos[repo];
    repository.extraNames.push_back(name);
    repository.commit = state_->nextCommit();
}

void TestHub::padListing(const std::string& repo, std::size_t bytes) {
    std::lock_guard lock(state_->mutex);
    // The commit stays the same here, since the padding is not part of the repository's content.
    state_->repos[repo].listingPadding = bytes;
}

std::string TestHub::commit(const std::string& repo) const {
    std::lock_guard lock(state_->mutex);
    return state_->repos.at(repo).commit;
}

std::string TestHub::etag(const std::string& repo, const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->repos.at(repo).files.at(path).etag;
}

// Passing nullopt turns the check off again.
void TestHub::requireToken(std::optional<std::string> token) {
    std::lock_guard lock(state_->mutex);
    state_->token = std::move(token);
}

// Status 0 switches the failure off, and an empty error code leaves out the X-Error-Code header.
void TestHub::failWith(int status, std::string errorCode, std::string pathPart) {
    std::lock_guard lock(state_->mutex);
    state_->failStatus = status;
    state_->failCode = std::move(errorCode);
    state_->failPart = std::move(pathPart);
}

std::size_t TestHub::oversizeBytesSent() const { return state_->oversizeSent; }

void TestHub::setBodyFault(const std::string& path, BodyFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[path] = fault;
}

void TestHub::serveRanges(bool serve) {
    std::lock_guard lock(state_->mutex);
    // Takes effect in record, which drops the parsed ranges so that the whole file is sent; the
    // log still shows the Range header.
    state_->ranges = serve;
}

// The duration serves both the wait before hub headers, if beforeHeaders is set, and the pause
// within a stalled body.
void TestHub::setStall(std::chrono::milliseconds duration, bool beforeHeaders) {
    std::lock_guard lock(state_->mutex);
    state_->stall = duration;
    state_->stallHeaders = beforeHeaders;
}

std::vector<RecordedRequest> TestHub::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so a test can go through it while the servers keep logging.
    return state_->log;
}

std::size_t TestHub::count(std::string_view server, std::string_view method) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->log.begin(), state_->log.end(),
                      [&](const RecordedRequest& r) { return r.server == server && r.method == method; }));
}

void TestHub::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

// Gives 64 lowercase digits, two per byte with the high half first: the byte 0x4b becomes "4b".
// The blob route accepts lowercase digits only, so the case matters.
std::string TestHub::sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0xf]);
    }
    return text;
}

}  // namespace platform::hub::loopback

// Debian's httplib is built without ThreadSanitizer: the atomics inside it are invisible, so its own
// hand-offs between worker threads look like races. Our handlers lock for everything they share.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name ThreadSanitizer looks for
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
