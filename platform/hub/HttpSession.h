#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using CURL = void;

// One libcurl connection cache used for a sequence of requests from one thread, with the limits
// that keep a dead or stalled hub from hanging the caller.
namespace platform::hub {

struct TransferLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    // A transfer that receives fewer than lowSpeedLimit bytes per second over lowSpeedTime fails: a
    // hub that trickles would otherwise hold the caller for ever. Measured in consecutive spans of
    // lowSpeedTime from the request on. A zero time turns the check off.
    long lowSpeedLimit = 1024;
    std::chrono::milliseconds lowSpeedTime{30'000};
    // A transfer that receives nothing for this long fails, also before the answer starts;
    // checked about once a second. Zero turns the check off.
    std::chrono::milliseconds stallTimeout{30'000};
    int maxRedirects = 10;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body of a 2xx answer when no sink took it.
    std::string body;

    // The last value of the named header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpSession {
public:
    // Receives the body of a 2xx answer piece by piece; an exception aborts the transfer and is
    // rethrown from perform().
    using Sink = std::function<void(std::string_view)>;
    // Hears the status and headers of a 2xx answer before any of its body reaches the sink; an
    // exception aborts the transfer and is rethrown from perform().
    using Start = std::function<void(const HttpResponse&)>;

    HttpSession(TransferLimits limits, std::stop_token stop);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one GET or HEAD, with `headers` ("Name: value") besides its own, and never follows a
    // redirect. Bodies of other than 2xx answers are dropped. `subject` names the repository and file
    // in error messages.
    // Throws HubError(network) when the transfer fails, HubError(cancelled) on a stop request.
    HttpResponse perform(std::string_view method, const std::string& url, const std::optional<std::string>& bearerToken,
                         std::string_view subject, const Sink& sink = {}, const std::vector<std::string>& headers = {},
                         const Start& start = {});

    const TransferLimits& limits() const noexcept { return limits_; }

private:
    TransferLimits limits_;
    std::stop_token stop_;
    CURL* handle_;
};

// Scheme, host and port of an absolute http or https URL, lower-cased, with the scheme's default
// port filled in; none for anything else.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> originOf(const std::string& url);

// The absolute URL a Location header points at from `base`; none when it cannot be resolved or is
// not http or https.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

}  // namespace platform::hub
