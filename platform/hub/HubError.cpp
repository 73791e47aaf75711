/*
 * Builds the hub client's errors and the subject text of their messages, passing repository and
 * file names through sys::printable() before they are put in.
 */
#include "platform/hub/HubError.h"

#include "platform/sys/Printable.h"

namespace platform::hub {

HubError::HubError(Kind kind, const std::string& message, long status, std::string errorCode)
    : std::runtime_error(message), kind_(kind), status_(status), errorCode_(std::move(errorCode)) {}

std::string describeSubject(std::string_view repo, std::string_view file) {
    std::string subject = sys::printable(repo);
    if (!file.empty()) subject += " file \"" + sys::printable(file) + "\"";
    return subject;
}

}  // namespace platform::hub
