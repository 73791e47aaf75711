#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tools::cli {

// A one-line progress bar on standard error, drawn only when standard error is a terminal, so
// logs and pipes stay clean. Safe to update from any thread; the line is cleared at the end.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws when the whole percentage changed; fractions outside 0..1 are clamped.
    void show(double fraction);
    // Runs `print` with the bar taken off its line, so what it prints starts clean; the next show draws the bar
    // again below.
    void withLineCleared(const std::function<void()>& print);

private:
    void clearLine();

    std::mutex mutex_;
    std::string label_;
    bool enabled_;
    int shownPercent_ = -1;
};

// Draws a bar for a fraction read every 100 ms on a thread of its own, while it lives.
class ProgressWatcher {
public:
    ProgressWatcher(std::string label, std::function<double()> fraction);
    void withLineCleared(const std::function<void()>& print) { bar_.withLineCleared(print); }

private:
    ProgressBar bar_;
    std::function<double()> fraction_;
    std::jthread poller_;  // last: stops before the bar goes
};

}  // namespace tools::cli
