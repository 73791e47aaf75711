#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parlo {

// An error of the application, or one it passes on: a domain ("Parlo" for its own), a code within it and
// the message users see. Thrown, and carried to the main thread as a value.
class AppError : public std::runtime_error {
public:
    AppError(std::string domain, int code, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string message() const { return what(); }

    static constexpr const char* parloDomain = "Parlo";
    // The application's own errors.
    static AppError audioConverterInitFailed() { return {parloDomain, 1, "audio converter init failed"}; }
    static AppError modelNotLoaded() { return {parloDomain, 2, "model not loaded"}; }

    // Any exception as an error value: ours as they are, the engine's and others' with their message.
    static AppError from(const std::exception_ptr& error);

private:
    std::string domain_;
    int code_;
};

// An error message as two lines of the menu: what failed, and why when the message says that apart. A hub
// that gave no answer (the engine's "The model hub could not be reached (<endpoint>): <the hub's error>", or
// the hub's "Network error for <subject>: <reason>" alone) gives "The model hub could not be reached" and the
// connection's own reason ("Could not resolve host: example.org"); the endpoint and the repository stay in the
// log. Any other message is all headline.
struct ErrorSummary {
    std::string headline;
    std::string reason;  // empty when the message gives none apart
};
ErrorSummary summarize(std::string_view message);

}  // namespace parlo
