#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/Utilities/Logging.h"

namespace sonara::testing {

// Collects the engine log's lines at a chosen threshold and restores the shared logger afterwards.
class LogCapture {
public:
    explicit LogCapture(Logging::LogLevel level) : previous_(Logging::shared().logLevel()) {
        Logging::shared().setLogLevel(level);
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

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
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

}  // namespace sonara::testing
