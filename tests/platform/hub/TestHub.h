#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A real HTTP model hub on loopback for tests: an in-process server on 127.0.0.1 (ephemeral port)
// serving repositories from memory the way a Hugging Face hub does, plus a second loopback server
// acting as the file CDN that "large" files redirect to. It records every request and has switches
// for the failures a client must survive.
namespace platform::hub::loopback {

struct RecordedRequest {
    std::string server;  // "hub" or "cdn"
    std::string method;
    std::string path;
    std::optional<std::string> authorization;  // the Authorization header, when one was sent
    std::optional<std::string> range;          // the Range header, when one was sent
};

// What happens to the body of a file GET (on the hub for small files, on the CDN for large ones).
enum class BodyFault {
    none,
    truncate,  // a well-formed answer with only the first half of the bytes
    cut,       // announces every byte asked for, sends half of them, then drops the connection
    corrupt,   // every byte sent, but the first one altered
    stall,     // sends half, waits for the stall time, then sends the rest
    oversize,  // sends the bytes again and again, 256 MB without a length, past what the HEAD announced
    trickle,   // sends 16 bytes at a time, at least 20 ms apart (under 1 KB/s), until the client gives up
};

class TestHub {
public:
    TestHub();
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    // "http://127.0.0.1:<port>" of the hub and of the CDN.
    std::string endpoint() const;
    std::string cdnEndpoint() const;
    int hubPort() const;
    int cdnPort() const;

    // Adds or replaces a file; every change makes a new commit. A large file is answered by a
    // redirect to the CDN with X-Linked-Etag (its SHA-256) and X-Linked-Size, as LFS files are.
    void putFile(const std::string& repo, const std::string& path, std::string content, bool large = false);
    // Removes a file; a new commit.
    void removeFile(const std::string& repo, const std::string& path);
    // Lists a name among the repository's files without serving it (hostile or broken listings).
    void listName(const std::string& repo, const std::string& name);
    // Makes the repository's listing `bytes` longer with a member of its own (a hub answer that weighs a lot).
    void padListing(const std::string& repo, std::size_t bytes);
    // The repository's current commit sha.
    std::string commit(const std::string& repo) const;
    // The ETag a file is announced with (quotes removed).
    std::string etag(const std::string& repo, const std::string& path) const;

    // Answers every hub request without "Authorization: Bearer <token>" with 401; none: open.
    void requireToken(std::optional<std::string> token);
    // Answers every hub request whose path contains `pathPart` with `status` and, when not empty,
    // an X-Error-Code header; a status of 0 clears it.
    void failWith(int status, std::string errorCode = {}, std::string pathPart = {});
    void setBodyFault(const std::string& path, BodyFault fault);
    // Whether file GETs with a Range header get only the bytes asked for (206, the default) or the
    // whole file (200), as from a server that does not serve ranges.
    void serveRanges(bool serve);
    // How long a stalled body waits, and whether hub answers (listings and HEADs) also wait that
    // long before their headers. Stalls end early when the hub stops.
    void setStall(std::chrono::milliseconds duration, bool beforeHeaders = false);

    // The bytes the oversize fault has handed to the network so far.
    std::size_t oversizeBytesSent() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view server, std::string_view method) const;
    void clearRequests();

    static std::string sha256Hex(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::hub::loopback
