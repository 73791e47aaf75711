#pragma once

#include <optional>
#include <string>
#include <string_view>

// Results reach standard output through here rather than through std::cout, so that a write that fails (a full
// disk, a reader that went away, a closed descriptor) is seen where it happens, with its reason, instead of being
// lost in a stream's state or ending the program by SIGPIPE.
namespace tools::cli {

// What a failed write of standard output is reported as; the reason follows.
inline constexpr std::string_view standardOutputFailure = "cannot write to standard output";

// Writes the whole of `text` to standard output; the system's reason when it could not ("Broken pipe").
std::optional<std::string> writeStandardOutput(std::string_view text);

// Writes the whole of `text` to standard output, or throws CommandError (ioError) saying why it could not.
void printOrFail(std::string_view text);

// Makes a write to a closed standard output fail: standard descriptors that are closed at start are held by
// /dev/null opened for reading, so that no file the program opens later takes their numbers (and receives
// results or errors), and a write to them fails as it would to the closed descriptor. SIGPIPE is ignored, so a
// reader that goes away makes the write fail with EPIPE rather than end the program with results unwritten.
void prepareStandardDescriptors();

}  // namespace tools::cli
