/*
 * Sends a finished line to the systemd journal with its level, subsystem and category as fields,
 * or, without a journal or when the journal call fails, as one formatted text line to standard
 * error.
 */
#include "platform/log/SystemLog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

namespace platform::log {
namespace {

int priorityOf(LogType type) {
    switch (type) {
        case LogType::debug: return LOG_DEBUG;
        case LogType::info: return LOG_INFO;
        case LogType::error: return LOG_ERR;
    }
    return LOG_INFO;
}

const char* nameOf(LogType type) {
    switch (type) {
        case LogType::debug: return "debug";
        case LogType::info: return "info";
        case LogType::error: return "error";
    }
    return "info";
}

bool detectJournal() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool journalAvailable() {
    // Initialised once, even with several threads calling, so the answer of the first call holds
    // for the life of the process.
    static const bool available = detectJournal();
    return available;
}

void write(LogType type, std::string_view subsystem, std::string_view category, std::string_view line) {
    if (journalAvailable()) {
        // A string_view carries no terminating zero, so each length is passed as the precision;
        // nullptr ends the field list.
        const int rc = sd_journal_send("MESSAGE=%.*s", static_cast<int>(line.size()), line.data(), "PRIORITY=%d",
                                       priorityOf(type), "SYSLOG_IDENTIFIER=%.*s", static_cast<int>(subsystem.size()),
                                       subsystem.data(), "LOG_SUBSYSTEM=%.*s", static_cast<int>(subsystem.size()),
                                       subsystem.data(), "LOG_CATEGORY=%.*s", static_cast<int>(category.size()),
                                       category.data(), nullptr);
        if (rc >= 0) return;
    }
    // One write per line so lines from several threads never interleave.
    std::string text;
    // Punctuation and newline take 7 characters and the longest level name 5, so 16 is enough.
    text.reserve(subsystem.size() + category.size() + line.size() + 16);
    text.append("[").append(subsystem).append(":").append(category).append("] ");
    text.append(nameOf(type)).append(": ").append(line).append("\n");
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

}  // namespace platform::log
