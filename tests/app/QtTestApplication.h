#pragma once

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/Log.h"

namespace parlo::testing {

// The test program's one QApplication, made on first use on the offscreen platform unless the program chose
// another (QT_QPA_PLATFORM) before. Kept for the whole run.
inline QApplication& qtApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "parlo-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
}

// Runs the event loop until `condition` holds or `timeout` passes; whether it held.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

// Collects the application's log lines ("category: line") while it lives.
class AppLogCapture {
public:
    AppLogCapture() {
        Log::setSink([this](platform::log::LogType, std::string_view category, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(category) + ": " + std::string(line));
        });
    }
    ~AppLogCapture() { Log::setSink({}); }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace parlo::testing
