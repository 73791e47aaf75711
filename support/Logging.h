#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log/SystemLog.h"

namespace ferrox {

// The one logger of the engine and its support module. Lines below the threshold are dropped
// before anything is formatted; delivered lines go to the installed callback, or else to the
// system log (subsystem: the application's identifier or "com.ferrox.ferroxcore", category "Ferrox").
class Logging {
public:
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
    using LogType = platform::log::LogType;
    using Callback = std::function<void(const std::string&)>;

    // The level for raw values 1 to 4; nothing for any other.
    static std::optional<LogLevel> logLevelFromRawValue(int rawValue);

    static Logging& shared();

    LogLevel logLevel() const { return level_.load(std::memory_order_relaxed); }
    void setLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

    // An empty callback means none: lines go to the system log.
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);

    // Joins the values' descriptions with `separator` and delivers the line; tests no level. The
    // terminator is accepted for symmetry with print-style calls and never appended.
    void log(const std::vector<std::string>& values, std::string_view separator = " ",
             std::string_view terminator = "\n", LogType type = LogType::info);

    // True when a line of `level` would be delivered: one atomic read, for hot loops that would
    // otherwise build a message only to drop it.
    static bool enabled(LogLevel level) {
        return level != LogLevel::none && static_cast<int>(level) >= static_cast<int>(shared().logLevel());
    }

    template <typename... Values>
    static void debug(const Values&... values) {
        if (enabled(LogLevel::debug)) shared().log({describe(values)...}, " ", "\n", LogType::debug);
    }
    template <typename... Values>
    static void info(const Values&... values) {
        if (enabled(LogLevel::info)) shared().log({describe(values)...}, " ", "\n", LogType::info);
    }
    template <typename... Values>
    static void error(const Values&... values) {
        if (enabled(LogLevel::error)) shared().log({describe(values)...}, " ", "\n", LogType::error);
    }

    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of a duration in seconds, a run count and the
    // full duration in milliseconds.
    static std::string formatTimeWithPercentage(double time, double runs, double fullPipelineDuration);

    // At debug level: "<message> - Memory usage: <MB> MB".
    static void logCurrentMemoryUsage(const std::string& message);
    // Resident memory of the process in whole mebibytes; 0 when it cannot be read.
    static std::uint64_t getMemoryUsage();

    // The plain textual description of a value: strings unchanged, numbers in their shortest
    // round-trip form (doubles and floats keep a ".0" when whole), anything else through <<.
    template <typename T>
    static std::string describe(const T& value);

private:
    Logging() = default;

    std::atomic<LogLevel> level_{LogLevel::none};
    mutable std::mutex callbackMutex_;  // guards the pointer only; the callback runs outside it
    std::shared_ptr<const Callback> callback_;
};

namespace detail {
std::string describeFloating(double value, bool singlePrecision);
}

template <typename T>
std::string Logging::describe(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::describeFloating(static_cast<double>(value), std::is_same_v<T, float>);
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

void logCurrentMemoryUsage(const std::string& message);
std::uint64_t getMemoryUsage();

}  // namespace ferrox
