#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/log/SystemLog.h"

// The application's loggers: subsystem "com.corvane.parlo", one category each. Informational lines at info
// level, failures at error level. Dictated text never goes into a line, only its length.
namespace parlo {

class Logger {
public:
    explicit constexpr Logger(std::string_view category) : category_(category) {}
    void info(std::string_view line) const;
    void error(std::string_view line) const;
    std::string_view category() const { return category_; }

private:
    std::string_view category_;
};

namespace Log {

inline constexpr std::string_view subsystem = "com.corvane.parlo";

const Logger& app();
const Logger& model();
const Logger& audio();
const Logger& hotkey();
const Logger& paste();

// Where lines go instead of the system log (tests); an empty sink restores the system log. Lines may come
// from any thread.
using Sink = std::function<void(platform::log::LogType, std::string_view category, std::string_view line)>;
void setSink(Sink sink);

}  // namespace Log

// printf-style formatting for log lines and messages ("%.2f" and the like).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace parlo
