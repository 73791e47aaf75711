#pragma once

#include <chrono>

namespace platform::sys {

// Seconds on the monotonic clock since start: what the timings and logs report.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace platform::sys
