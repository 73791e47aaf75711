#include "app/AppError.h"

#include "engine/Utilities/WhisperError.h"

namespace parlo {
namespace {

constexpr std::string_view unreachable = "The model hub could not be reached";
constexpr std::string_view networkError = "Network error for ";

// What follows the subject of "Network error for <subject>: <reason>". A file's name in the subject is
// quoted, with its own quotes escaped, so a ": " inside the quotes is part of the name.
std::string_view reasonOfNetworkError(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = networkError.size(); i + 1 < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (!quoted && text[i] == ':' && text[i + 1] == ' ') return text.substr(i + 2);
    }
    return {};
}

}  // namespace

AppError AppError::from(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& own) {
        return own;
    } catch (const sonara::WhisperError& engine) {
        return {"Sonara", static_cast<int>(engine.kind()), engine.what()};
    } catch (const std::exception& other) {
        return {"Parlo.system", 0, other.what()};
    } catch (...) {
        return {"Parlo.system", 0, "unknown error"};
    }
}

ErrorSummary summarize(std::string_view message) {
    std::string_view rest = message;
    if (rest.starts_with(unreachable)) {
        const auto colon = rest.find("): ");  // after the endpoint
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 3);
    } else if (!rest.starts_with(networkError)) {
        return {std::string(message), {}};
    }
    if (rest.starts_with(networkError)) rest = reasonOfNetworkError(rest);
    return {std::string(unreachable), std::string(rest)};
}

}  // namespace parlo
