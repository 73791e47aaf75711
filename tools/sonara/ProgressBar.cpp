/*
 * Draws a percentage bar on standard error and keeps it apart from other output. One mutex covers
 * both the drawn state and whatever runs inside withLineCleared, so a redraw from the polling
 * thread cannot land in the middle of a printed line.
 */
#include "tools/sonara/ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>

namespace tools::cli {

namespace {
constexpr int barWidth = 30;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    std::lock_guard lock(mutex_);
    clearLine();
}

void ProgressBar::withLineCleared(const std::function<void()>& print) {
    std::lock_guard lock(mutex_);
    clearLine();
    // Runs with the mutex held: calling show or withLineCleared on the same bar from here would
    // deadlock.
    print();
}

void ProgressBar::clearLine() {
    if (enabled_ && shownPercent_ >= 0) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    // -1 means nothing is drawn, so the next show draws even at an unchanged percentage.
    shownPercent_ = -1;
}

void ProgressBar::show(double fraction) {
    if (!enabled_) return;
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
    std::lock_guard lock(mutex_);
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    // Rounds down: 42 percent fills 42 * 30 / 100 = 12 cells, and only 100 fills all 30.
    const int filled = percent * barWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(barWidth - filled, ' ');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
}

ProgressWatcher::ProgressWatcher(std::string label, std::function<double()> fraction)
    : bar_(std::move(label)), fraction_(std::move(fraction)) {
    poller_ = std::jthread([this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            bar_.show(fraction_());
            // The predicate never holds, so this waits out the 100 ms unless a stop request ends
            // it early.
            wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
        }
    });
}

}  // namespace tools::cli
