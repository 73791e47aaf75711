#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/HttpSession.h"

// Requests to one hub from one call of the client: the token goes only to the hub's own origin,
// redirects are followed by hand, and HTTP errors become typed errors.
namespace platform::hub {

class HubConnection {
public:
    HubConnection(std::string endpoint, std::optional<std::string> token, TransferLimits limits, std::stop_token stop);

    // The endpoint without a trailing '/'.
    const std::string& endpoint() const noexcept { return endpoint_; }

    // A HEAD that does not follow redirects; 2xx and 3xx answers are returned.
    HttpResponse head(const std::string& url, std::string_view subject);
    // A GET that follows up to maxRedirects http or https redirects, sending `headers` on every
    // hop; the 2xx body goes to `sink` when given, else into the response, after `start` heard
    // the 2xx answer's status and headers.
    HttpResponse get(const std::string& url, std::string_view subject, const HttpSession::Sink& sink = {},
                     const std::vector<std::string>& headers = {}, const HttpSession::Start& start = {});

private:
    std::optional<std::string> tokenFor(const std::string& url) const;

    std::string endpoint_;
    std::optional<Origin> origin_;
    std::optional<std::string> token_;
    HttpSession session_;
};

// Throws the typed error of an HTTP error status (400 and up) for `subject`: unauthorized for 401
// and 403, notFound (with the hub's X-Error-Code) for 404, httpStatus for the rest.
void throwForStatus(const HttpResponse& response, std::string_view subject);

}  // namespace platform::hub
