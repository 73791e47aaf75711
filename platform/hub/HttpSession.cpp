#include "platform/hub/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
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
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// State shared with the C callbacks of one request; exceptions stop at the callback boundary and
// are rethrown once curl has returned.
struct Transfer {
    CURL* handle;
    HttpResponse* response;
    const HttpSession::Sink* sink;
    std::stop_token stop;
    std::chrono::milliseconds stallTimeout;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool stalled = false;
    std::exception_ptr error{};
    std::optional<bool> success{};  // whether the answer is 2xx, known with the first body byte
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    transfer->lastActivity = std::chrono::steady_clock::now();
    try {
        if (line.starts_with("HTTP/")) {
            transfer->response->headers.clear();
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
    transfer->lastActivity = std::chrono::steady_clock::now();
    try {
        if (!transfer->success) {
            long status = 0;
            curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
            transfer->success = status >= 200 && status < 300;
        }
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) return 1;
    if (transfer->stallTimeout.count() > 0 &&
        std::chrono::steady_clock::now() - transfer->lastActivity > transfer->stallTimeout) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

void check(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

void configure(CURL* handle, const TransferLimits& limits, Transfer& transfer, std::string_view method,
               const std::string& url, curl_slist* headers, char* errorBuffer) {
    curl_easy_reset(handle);
    check(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent));
    check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count())));
    if (limits.lowSpeedTime.count() > 0) {
        check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit));
        check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count())));
    }
    if (method == "HEAD") check(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers));
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer));
    check(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader));
    check(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody));
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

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
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

bool isHttp(const std::optional<std::string>& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto wanted = lowered(name);
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (lowered(it->first) == wanted) return it->second;
    }
    return std::nullopt;
}

HttpSession::HttpSession(TransferLimits limits, std::stop_token stop) : limits_(limits), stop_(std::move(stop)) {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
    handle_ = curl_easy_init();
    if (!handle_) throw std::bad_alloc();
}

HttpSession::~HttpSession() { curl_easy_cleanup(handle_); }

HttpResponse HttpSession::perform(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& bearerToken, std::string_view subject,
                                  const Sink& sink) {
    if (stop_.stop_requested()) throw HubError(HubError::Kind::cancelled, "Cancelled: " + std::string(subject));
    HttpResponse response;
    Transfer transfer{.handle = handle_, .response = &response, .sink = &sink, .stop = stop_,
                      .stallTimeout = limits_.stallTimeout};

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    if (bearerToken) {
        const std::string authorization = "Authorization: Bearer " + *bearerToken;
        headers.reset(curl_slist_append(nullptr, authorization.c_str()));
        if (!headers) throw std::bad_alloc();
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    configure(handle_, limits_, transfer, method, url, headers.get(), errorBuffer);
    const CURLcode code = curl_easy_perform(handle_);
    // The buffer and the header list die with this frame; the handle must not keep pointing at them.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);

    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.stalled) {
        throw HubError(HubError::Kind::network, "Network error for " + std::string(subject) + ": nothing received for " +
                                                    std::to_string(limits_.stallTimeout.count()) + " ms");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw HubError(HubError::Kind::cancelled, "Cancelled: " + std::string(subject));
    }
    if (code != CURLE_OK) {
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
    auto port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!isHttp(scheme) || !host || !port) return std::nullopt;
    return Origin{*scheme, lowered(*host), *port};
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    auto parsed = parseUrl(base);
    if (!parsed) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (!isHttp(urlPart(parsed.get(), CURLUPART_SCHEME))) return std::nullopt;
    return urlPart(parsed.get(), CURLUPART_URL);
}

}  // namespace platform::hub
