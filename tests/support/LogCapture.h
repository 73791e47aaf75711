#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/Logging.h"

namespace ferrox::testing {

// Collects the shared logger's lines at debug level and restores the logger afterwards.
class LogCapture {
public:
    LogCapture() : previous_(Logging::shared().logLevel()) {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines that start with `prefix`, in order.
    std::vector<std::string> lines(std::string_view prefix = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (line.starts_with(prefix)) found.push_back(line);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    Logging::LogLevel previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ferrox::testing
