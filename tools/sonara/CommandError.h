#pragma once

#include <stdexcept>
#include <string>

namespace tools::cli {

// Exit statuses, after the BSD sysexits convention, so scripts can tell causes apart.
enum class ExitStatus : int {
    ok = 0,
    usage = 64,        // a bad option or value, e.g. an unknown language
    dataError = 65,    // an input that could not be decoded or transcribed
    noInput = 66,      // an input file that does not exist or cannot be read
    unavailable = 69,  // the model hub could not deliver
    software = 70,     // anything else that went wrong inside the engine
    cantCreate = 73,   // an output file that could not be written
    ioError = 74,      // standard output could not be written (a full disk, a closed pipe or descriptor)
    config = 78,       // a model folder that cannot be loaded, or whose model gives unusable output
};

// A failure the tool reports as one line and ends with `status`.
class CommandError : public std::runtime_error {
public:
    CommandError(ExitStatus status, const std::string& message) : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

}  // namespace tools::cli
