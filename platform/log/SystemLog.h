#pragma once

#include <string_view>

// The system log sink: the systemd journal when this process has one, else standard error.
namespace platform::log {

enum class LogType { debug, info, error };

// Writes one finished line. Never throws; a line that cannot be delivered is dropped.
void write(LogType type, std::string_view subsystem, std::string_view category, std::string_view line);

// True when lines go to the journal rather than to standard error.
bool journalAvailable();

}  // namespace platform::log
