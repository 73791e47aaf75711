#pragma once

#include <stdexcept>
#include <stop_token>

namespace sonara {

// Thrown by a blocking engine call whose caller asked it to stop before its next model run.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("CancellationError") {}
};

inline void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace sonara
