#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrox {

struct ConcurrencyUtilities {
    // The processors this process may run on (its CPU affinity), read anew at every call.
    static int activeProcessorCount();
};

// Runs body(i) for every i in [0, count) on at most `maxWorkers` threads (the calling thread is one
// of them) and returns when all are done. Indices are handed out in order; the first exception a
// body throws is rethrown here after the others have finished, and no new index starts after it.
template <typename Body>
void concurrentForEach(std::size_t count, std::size_t maxWorkers, Body&& body) {
    if (count == 0) return;
    const std::size_t workers = std::clamp<std::size_t>(maxWorkers, 1, count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorMutex;
    auto work = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(workers - 1);
        for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
        work();
    }
    if (firstError) std::rethrow_exception(firstError);
}

}  // namespace ferrox
