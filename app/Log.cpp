/*
 * Sends each log line to the installed sink or, when there is none, to the system log. The loggers
 * all end in deliver, which reads the sink under the mutex that setSink takes to replace it.
 */
#include "app/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace parlo {
namespace {

std::mutex sinkMutex;
Log::Sink sink;

void deliver(platform::log::LogType type, std::string_view category, std::string_view line) {
    {
        // Held through the sink call, so sinks run one at a time; a sink that logs or calls
        // setSink would deadlock on this non-recursive mutex.
        std::lock_guard lock(sinkMutex);
        if (sink) {
            sink(type, category, line);
            return;
        }
    }
    platform::log::write(type, Log::subsystem, category, line);
}

}  // namespace

void Logger::info(std::string_view line) const { deliver(platform::log::LogType::info, category_, line); }
void Logger::error(std::string_view line) const { deliver(platform::log::LogType::error, category_, line); }

namespace Log {

const Logger& app() {
    static const Logger logger("app");
    return logger;
}
const Logger& model() {
    static const Logger logger("model");
    return logger;
}
const Logger& audio() {
    static const Logger logger("audio");
    return logger;
}
const Logger& hotkey() {
    static const Logger logger("hotkey");
    return logger;
}
const Logger& paste() {
    static const Logger logger("paste");
    return logger;
}

void setSink(Sink replacement) {
    std::lock_guard lock(sinkMutex);
    sink = std::move(replacement);
}

}  // namespace Log

std::string format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list copy;
    va_copy(copy, arguments);
    // Measures first: without a buffer, vsnprintf returns the length, 2 for "%d" and 42. It uses
    // up its argument list, hence the copy.
    const int length = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is for the terminator.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, arguments);
    va_end(arguments);
    return text;
}

}  // namespace parlo
