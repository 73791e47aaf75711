/*
 * Sends single HTTP requests through a reused curl handle and turns curl's callbacks and result
 * codes into a response or an exception. perform() builds a Transfer on its stack, configure()
 * hands its address to the callbacks, and these fill the response, feed the sink and note why a
 * transfer was aborted. After curl returns, perform() reads those notes before the curl code,
 * since an abort by a callback looks like an ordinary curl failure. The URL helpers at the end let
 * a caller compare origins and resolve redirects, which are not followed here.
 */
#include "platform/hub/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "platform/hub/HubError.h"

namespace platform::hub {
namespace {

constexpr const char* userAgent = "parlo-hub/0.1";

std::string lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7f would be as a signed char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of blanks alone gives an empty view; onHeader relies on this to recognise the bare line
    // break that ends a header block.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// State shared with the C callbacks of one request; exceptions stop at the callback boundary and
// are rethrown once curl has returned.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    // The pointers are borrowed from perform()'s frame and parameters, which outlive the blocking
    // curl call.
    CURL* handle;
    HttpResponse* response;
    const HttpSession::Sink* sink;
    const HttpSession::Start* start;
    std::stop_token stop;
    TransferLimits limits;
    Clock::time_point lastActivity = Clock::now();
    // The span the speed check measures: when it began, and the bytes received before it.
    Clock::time_point spanStart = lastActivity;
    std::uint64_t spanBytes = 0;
    std::uint64_t received = 0;  // header and body bytes
    bool stalled = false;
    bool slow = false;
    std::exception_ptr error{};
    std::optional<bool> success{};  // whether the answer is 2xx, known with the first body byte

    void heard(std::size_t bytes) {
        lastActivity = Clock::now();
        received += bytes;
    }

    // Whether the span that just ended received fewer bytes than the floor asks for; starts the next span.
    bool tooSlow(Clock::time_point now) {
        // The floor is scaled by the time that really passed, as the progress callback seldom
        // comes exactly at the end of a span. With 1024 bytes/s and 30 s, a check after 30 s asks
        // for 30720 bytes, and one after 31 s for 31744.
        const auto elapsed = now - spanStart;
        if (limits.lowSpeedTime.count() <= 0 || elapsed < limits.lowSpeedTime) return false;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(received - spanBytes) < static_cast<double>(limits.lowSpeedLimit) * seconds)
            return true;
        // The next span starts from zero, so a fast beginning cannot make up for a later trickle.
        spanStart = now;
        spanBytes = received;
        return false;
    }
};

// "30 s", or "300 ms" for a time of no whole seconds.
std::string describeDuration(std::chrono::milliseconds time) {
    // 30000 ms reads "30 s", while 1500 ms stays "1500 ms" and is not rounded.
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

// Curl calls this with one complete header line at a time. Returning a count other than the line's
// size makes curl abort, which is how an exception from the start receiver ends the transfer;
// perform() then rethrows it.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    transfer->heard(line.size());
    try {
        if (line.starts_with("HTTP/")) {
            // One request can bring several header blocks, for example an interim 100 answer
            // before the final one. Each begins with a status line, so clearing here leaves the
            // headers of the last block.
            transfer->response->headers.clear();
        } else if (trimmed(line).empty()) {
            // The end of the headers: a 2xx answer's receiver hears them before its body.
            curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->response->status);
            // An interim 1xx block also ends in an empty line, and the range test keeps it from
            // reaching the start receiver.
            const long status = transfer->response->status;
            if (status >= 200 && status < 300 && *transfer->start) (*transfer->start)(*transfer->response);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            transfer->response->headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                                     std::string(trimmed(line.substr(colon + 1))));
        }
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    transfer->heard(chunk.size());
    try {
        // The status is asked once and kept for the remaining pieces, as it cannot change after
        // the body has begun.
        if (!transfer->success) {
            long status = 0;
            curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
            transfer->success = status >= 200 && status < 300;
        }
        // Claiming the whole chunk as taken lets the transfer end normally, so that the caller
        // gets the status and headers of an error answer. Returning less would turn it into a
        // network error.
        if (!*transfer->success) return chunk.size();
        if (*transfer->sink) {
            (*transfer->sink)(chunk);
        } else {
            transfer->response->body.append(chunk);
        }
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return chunk.size();
}

// Curl calls this regularly during a transfer, also when no data arrives, which makes it the place
// for time limits and cancellation. A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK; the
// two flags tell perform() which limit was hit, and a stop request leaves both unset.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) return 1;
    const auto now = Transfer::Clock::now();
    const auto stallTimeout = transfer->limits.stallTimeout;
    // Tested before the speed floor, so a transfer that fails both is reported as silent rather
    // than slow.
    if (stallTimeout.count() > 0 && now - transfer->lastActivity > stallTimeout) {
        transfer->stalled = true;
        return 1;
    }
    if (transfer->tooSlow(now)) {
        transfer->slow = true;
        return 1;
    }
    return 0;
}

void check(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

void configure(CURL* handle, const TransferLimits& limits, Transfer& transfer, std::string_view method,
               const std::string& url, curl_slist* headers, char* errorBuffer) {
    // Clears the options of the previous request, such as NOBODY after a HEAD, but keeps the open
    // connections, so the next request to the same host can reuse one.
    curl_easy_reset(handle);
    check(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    // Without this curl may use signals for timeouts, which does not suit a process with several
    // threads.
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A 3xx answer comes back to the caller as it is, with its Location among the headers.
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent));
    check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count())));
    // NOBODY is what makes the request a HEAD; another method string leaves curl's default, GET.
    if (method == "HEAD") check(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers));
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer));
    check(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader));
    check(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody));
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
    // Progress reports are off by default, and with them off onProgress would not run: no stop
    // request, stall or low speed would be noticed.
    check(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Curl allocates the part it returns, so the text is copied and the original given back with
// curl_free. A part the URL lacks gives none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

UrlHandle parseUrl(const std::string& url) {
    UrlHandle handle(curl_url());
    if (!handle) throw std::bad_alloc();
    // With no flags set, curl refuses text without a scheme instead of guessing one. Null
    // therefore means a URL that does not parse, while lack of memory throws.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

// An absent scheme equals neither string, so it gives false without a test of its own.
bool isHttp(const std::optional<std::string>& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto wanted = lowered(name);
    // Searched from the back, so that the last of several headers with the same name wins.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (lowered(it->first) == wanted) return it->second;
    }
    return std::nullopt;
}

HttpSession::HttpSession(TransferLimits limits, std::stop_token stop) : limits_(limits), stop_(std::move(stop)) {
    static std::once_flag initialised;
    // Curl's global state is set up before the first handle is made. If the setup throws, the flag
    // stays unset and the next session tries again.
    std::call_once(initialised, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
    handle_ = curl_easy_init();
    if (!handle_) throw std::bad_alloc();
}

HttpSession::~HttpSession() { curl_easy_cleanup(handle_); }

HttpResponse HttpSession::perform(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& bearerToken, std::string_view subject,
                                  const Sink& sink, const std::vector<std::string>& requestHeaders,
                                  const Start& start) {
    // A stop requested beforehand ends here, before a connection is opened.
    if (stop_.stop_requested()) throw HubError(HubError::Kind::cancelled, "Cancelled: " + std::string(subject));
    HttpResponse response;
    // The time points start at this moment, so the stall and speed limits also cover connecting
    // and waiting for the answer.
    Transfer transfer{
        .handle = handle_, .response = &response, .sink = &sink, .start = &start, .stop = stop_, .limits = limits_};

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    const auto addHeader = [&](const std::string& header) {
        // The list keeps its head: only the first header makes a new one.
        curl_slist* head = curl_slist_append(headers.get(), header.c_str());
        if (!head) throw std::bad_alloc();
        if (!headers) headers.reset(head);
    };
    if (bearerToken) addHeader("Authorization: Bearer " + *bearerToken);
    for (const auto& header : requestHeaders) addHeader(header);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    configure(handle_, limits_, transfer, method, url, headers.get(), errorBuffer);
    const CURLcode code = curl_easy_perform(handle_);
    // The buffer and the header list die with this frame; the handle must not keep pointing at them.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);

    // The specific reasons come before the curl code. An exception caught in onHeader or onBody
    // surfaces as a write error in curl and would otherwise be reported as a network failure.
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.stalled) {
        throw HubError(HubError::Kind::network, "Network error for " + std::string(subject) +
                                                    ": nothing received for " +
                                                    std::to_string(limits_.stallTimeout.count()) + " ms");
    }
    if (transfer.slow) {
        throw HubError(HubError::Kind::network, "Network error for " + std::string(subject) +
                                                    ": the transfer stayed under " +
                                                    std::to_string(limits_.lowSpeedLimit) + " bytes/s for " +
                                                    describeDuration(limits_.lowSpeedTime));
    }
    // Stall and low speed have been dealt with above, which leaves the stop request as
    // onProgress's reason to abort.
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw HubError(HubError::Kind::cancelled, "Cancelled: " + std::string(subject));
    }
    if (code != CURLE_OK) {
        // Curl may leave the buffer empty; the general text for the code then stands in.
        const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        throw HubError(HubError::Kind::network, "Network error for " + std::string(subject) + ": " + detail);
    }
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::optional<Origin> originOf(const std::string& url) {
    const auto parsed = parseUrl(url);
    if (!parsed) return std::nullopt;
    auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    auto host = urlPart(parsed.get(), CURLUPART_HOST);
    // The flag fills in the scheme's port when the URL names none: an https URL without a port
    // gets 443 and so equals the same host with 443 written out.
    auto port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!isHttp(scheme) || !host || !port) return std::nullopt;
    return Origin{*scheme, lowered(*host), *port};
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    auto parsed = parseUrl(base);
    if (!parsed) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it like a link: a relative
    // location keeps the base's scheme and host, an absolute one replaces them. The scheme is
    // therefore tested again afterwards.
    if (curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (!isHttp(urlPart(parsed.get(), CURLUPART_SCHEME))) return std::nullopt;
    return urlPart(parsed.get(), CURLUPART_URL);
}

}  // namespace platform::hub
