#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// Helpers shared by the fuzz drivers. Each driver defines LLVMFuzzerTestOneInput: libFuzzer calls it in
// the fuzz build, FuzzReplay.cpp calls it on every seed in the test build.
namespace parlo::fuzz {

// An input refused with the loader's own error: the expected outcome. PARLO_FUZZ_VERBOSE=1 prints why, to see
// which seeds of a corpus get past the loader.
inline void refused(const std::exception& error) {
    static const bool verbose = std::getenv("PARLO_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "refused: %s\n", error.what());
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input split at its first NUL byte: two documents from one input (the second is absent without a NUL).
inline std::pair<std::string_view, std::optional<std::string_view>> splitAtNul(std::string_view input) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, std::nullopt};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

// An input as a file for loaders that take a path: an anonymous in-memory file, reached through /proc.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view contents) : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create failed");
        for (std::size_t written = 0; written < contents.size();) {
            const auto n = ::write(fd_, contents.data() + written, contents.size() - written);
            if (n <= 0) throw std::runtime_error("writing the fuzz input failed");
            written += static_cast<std::size_t>(n);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace parlo::fuzz
