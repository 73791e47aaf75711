#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Reading files that come from outside (models, tokenizers, hub files) only when they are regular files: a
// FIFO in a file's place would block the open forever, and a folder or device would fail later, less clearly.
namespace platform::sys {

// A descriptor open for reading, or -1 with `why` set ("no such file", "a folder, not a file", "not a
// regular file", or the system's reason). Opening never blocks.
int openRegularFile(const std::filesystem::path& path, std::string& why);

// The whole file when it is a regular file of at most `maxBytes`; otherwise nothing, with `why` set.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::string& why,
                                           std::size_t maxBytes = std::size_t(1) << 31);

// Why `path` cannot be read as a regular file, or nothing when it can (it exists and is one).
std::optional<std::string> notARegularFile(const std::filesystem::path& path);

}  // namespace platform::sys
