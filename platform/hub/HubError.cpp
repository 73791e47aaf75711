#include "platform/hub/HubError.h"

#include <cstdio>

namespace platform::hub {

HubError::HubError(Kind kind, const std::string& message, long status, std::string errorCode)
    : std::runtime_error(message), kind_(kind), status_(status), errorCode_(std::move(errorCode)) {}

namespace {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::string describeSubject(std::string_view repo, std::string_view file) {
    std::string subject = printable(repo);
    if (!file.empty()) subject += " file \"" + printable(file) + "\"";
    return subject;
}

}  // namespace platform::hub
