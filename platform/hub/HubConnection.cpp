/*
 * Sends HEAD and GET requests through one HttpSession and turns each answer into a response or a
 * HubError. Both verbs ask tokenFor() about the exact URL being requested and then pass the answer
 * through throwForStatus(), so the code after that call sees only statuses below 400. get()
 * repeats both steps on every redirect hop, which is why the token decision is made anew whenever
 * the address changes.
 */
#include "platform/hub/HubConnection.h"

#include "platform/hub/HubError.h"

namespace platform::hub {
namespace {

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HubConnection::HubConnection(std::string endpoint, std::optional<std::string> token, TransferLimits limits,
                             std::stop_token stop)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), session_(limits, std::move(stop)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
    origin_ = originOf(endpoint_);
}

std::optional<std::string> HubConnection::tokenFor(const std::string& url) const {
    // When the endpoint yields no origin, there is nothing to compare with and the token is
    // withheld from every request.
    if (!token_ || !origin_) return std::nullopt;
    const auto origin = originOf(url);
    if (!origin || *origin != *origin_) return std::nullopt;
    return token_;
}

HttpResponse HubConnection::head(const std::string& url, std::string_view subject) {
    auto response = session_.perform("HEAD", url, tokenFor(url), subject);
    throwForStatus(response, subject);
    return response;
}

HttpResponse HubConnection::get(const std::string& url, std::string_view subject, const HttpSession::Sink& sink,
                                const std::vector<std::string>& headers, const HttpSession::Start& start) {
    std::string current = url;
    for (int hop = 0;; ++hop) {
        auto response = session_.perform("GET", current, tokenFor(current), subject, sink, headers, start);
        throwForStatus(response, subject);
        if (response.status >= 200 && response.status < 300) return response;
        const auto location = response.header("Location");
        // throwForStatus() lets everything under 400 through, so a 304, or a redirect without a
        // Location header, ends here as httpStatus.
        if (!isRedirect(response.status) || !location) {
            throw HubError(HubError::Kind::httpStatus,
                           "HTTP " + std::to_string(response.status) + " for " + std::string(subject), response.status);
        }
        // `hop` counts the redirects already followed. With a limit of 2, the answers at hops 0
        // and 1 may redirect, and a redirect at hop 2 throws after three requests.
        if (hop >= session_.limits().maxRedirects) {
            throw HubError(HubError::Kind::network,
                           "Network error for " + std::string(subject) + ": too many redirects");
        }
        // A relative Location refers to the address that sent it, so it is resolved against the
        // current hop, not against the first URL.
        auto next = resolveLocation(current, *location);
        if (!next) {
            throw HubError(HubError::Kind::network,
                           "Network error for " + std::string(subject) + ": redirect to an unsupported location");
        }
        current = std::move(*next);
    }
}

void throwForStatus(const HttpResponse& response, std::string_view subject) {
    const long status = response.status;
    if (status < 400) return;
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403) {
        throw HubError(HubError::Kind::unauthorized, "Unauthorized for " + std::string(subject) + code, status,
                       response.header("X-Error-Code").value_or(""));
    }
    if (status == 404) {
        const auto errorCode = response.header("X-Error-Code").value_or("");
        throw HubError(HubError::Kind::notFound,
                       "Not found: " + std::string(subject) + code + (errorCode.empty() ? "" : " " + errorCode), status,
                       errorCode);
    }
    throw HubError(HubError::Kind::httpStatus, "HTTP " + std::to_string(status) + " for " + std::string(subject),
                   status);
}

}  // namespace platform::hub
