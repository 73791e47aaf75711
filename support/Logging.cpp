/*
 * Formats values and timing reports and sends finished lines either to one callback or, when none
 * is set, to the platform log. The callback is held by a shared pointer behind a mutex: callers
 * copy the pointer under the lock and use it afterwards, so replacing it never disturbs a call
 * under way.
 */
#include "support/Logging.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/sys/SystemInfo.h"

namespace ferrox {
namespace detail {

std::string describeFloating(double value, bool singlePrecision) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Gives the shortest text that reads back as the same value. Narrowing first matters: 0.1f
    // widened to double would otherwise print its extra digits instead of "0.1".
    const auto result = singlePrecision ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                                        : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Marks whole numbers as floating point: 3 becomes "3.0", while "1e+20" stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace detail

std::optional<Logging::LogLevel> Logging::logLevelFromRawValue(int rawValue) {
    // Checked before the cast, so only 1 to 4 become a level.
    if (rawValue < 1 || rawValue > 4) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging& Logging::shared() {
    static Logging instance;  // created once, even when several threads ask first
    return instance;
}

Logging::Callback Logging::loggingCallback() const {
    std::lock_guard lock(callbackMutex_);
    return callback_ ? *callback_ : Callback{};
}

void Logging::setLoggingCallback(Callback callback) {
    // An empty callback is stored as a null pointer, so testing the pointer is enough to know
    // whether one is set.
    auto replacement = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    std::shared_ptr<const Callback> old;
    {
        std::lock_guard lock(callbackMutex_);
        old = std::exchange(callback_, std::move(replacement));
    }
    // `old` is released here, outside the lock; a thread still running it keeps its own reference.
}

void Logging::log(const std::vector<std::string>& values, std::string_view separator, std::string_view, LogType type) {
    std::string line;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) line.append(separator);
        line.append(values[i]);
    }
    std::shared_ptr<const Callback> callback;
    {
        std::lock_guard lock(callbackMutex_);
        // Called after the lock is released, so the callback may itself log or replace the
        // callback without deadlock.
        callback = callback_;
    }
    if (callback) {
        (*callback)(line);
        return;
    }
    const auto subsystem = platform::sys::mainBundleIdentifier().value_or("com.ferrox.ferroxcore");
    platform::log::write(type, subsystem, "Ferrox", line);
}

std::string Logging::formatTimeWithPercentage(double time, double runs, double fullPipelineDuration) {
    const double milliseconds = time * 1000;
    const double perRun = runs > 0 ? milliseconds / runs : 0;
    // The time comes in seconds but the full duration in milliseconds: 0.5 over 10 runs against
    // 2000 gives 500 ms, 50 ms per run and 25%.
    double percentage = milliseconds / fullPipelineDuration * 100;
    // glibc prints a sign on the default NaN; the report shows a plain "nan".
    if (std::isnan(percentage)) percentage = std::numeric_limits<double>::quiet_NaN();
    auto format = [&](char* buffer, std::size_t size) {
        return std::snprintf(buffer, size, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds, runs, perRun,
                             percentage);
    };
    // The first pass only measures; the text then gets one extra byte for the terminator, which
    // the final resize drops.
    const int length = format(nullptr, 0);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    format(text.data(), text.size());
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::uint64_t Logging::getMemoryUsage() {
    const auto bytes = platform::sys::residentMemoryBytes();
    // Shifting by 20 divides by 1048576 and rounds down; 0 also stands for a size that could not
    // be read.
    return bytes ? (*bytes >> 20) : 0;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
    const auto megabytes = getMemoryUsage();
    if (!enabled(LogLevel::debug)) return;
    shared().log({message + " - Memory usage: " + std::to_string(megabytes) + " MB"}, " ", "\n", LogType::debug);
}

void logCurrentMemoryUsage(const std::string& message) { Logging::logCurrentMemoryUsage(message); }
std::uint64_t getMemoryUsage() { return Logging::getMemoryUsage(); }

}  // namespace ferrox
