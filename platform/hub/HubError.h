#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// The one error family of the model-hub client. Messages name the repository and, where there is
// one, the file; they never hold the access token.
namespace platform::hub {

class HubError : public std::runtime_error {
public:
    enum class Kind {
        network,         // no connection, a stalled or broken transfer, too many redirects
        unauthorized,    // the hub refused the credentials (HTTP 401 or 403)
        notFound,        // HTTP 404; errorCode() holds the hub's X-Error-Code when it sent one
        httpStatus,      // any other HTTP error status
        integrity,       // a downloaded body of the wrong size or hash
        io,              // the local file system failed
        invalidPath,     // a repository id or file name that is unsafe or malformed
        offlineMissing,  // offline, and the files are not stored locally
        invalidData,     // a hub answer or a local JSON file that cannot be read
        cancelled,       // the caller's stop token was triggered
    };

    HubError(Kind kind, const std::string& message, long status = 0, std::string errorCode = {});

    Kind kind() const noexcept { return kind_; }
    // The HTTP status for unauthorized, notFound and httpStatus; 0 otherwise.
    long status() const noexcept { return status_; }
    const std::string& errorCode() const noexcept { return errorCode_; }

private:
    Kind kind_;
    long status_;
    std::string errorCode_;
};

// "owner/name" or "owner/name file \"path\"", the subject of every message. Control characters,
// backslashes and quotes in the names are written as \xNN.
std::string describeSubject(std::string_view repo, std::string_view file = {});

}  // namespace platform::hub
