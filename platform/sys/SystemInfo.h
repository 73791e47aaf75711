#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Named system values, process memory and the process identity, read from Linux's own sources.
namespace platform::sys {

// Where the named values come from; tests point these at fixture files.
struct SystemSources {
    std::string dmiProductName = "/sys/class/dmi/id/product_name";
    std::string deviceTreeModel = "/proc/device-tree/model";
    std::string cpuInfo = "/proc/cpuinfo";
};

// The largest amount of any source file that is read; longer files are cut there.
inline constexpr std::size_t maxSourceBytes = 1u << 20;

// The text of a named system value, in the names the engine asks for:
//   "hw.model"                  the machine's model (DMI product name, or the device-tree model)
//   "machdep.cpu.brand_string"  the processor's name
//   "machdep.cpu.core_count"    physical cores, decimal
//   "machdep.cpu.thread_count"  hardware threads, decimal
//   "machdep.cpu.vendor"        the processor's vendor
//   "machdep.cpu.family"        the processor's family
// An unknown name, or a value the machine does not have, gives "".
std::string sysctlString(std::string_view name, const SystemSources& sources = {});

// The value of `key` in the first processor block of a /proc/cpuinfo text, trimmed; "" when absent.
std::string cpuInfoValue(std::string_view cpuInfo, std::string_view key);

// Reads at most `maxBytes` of a file; nothing when it cannot be opened.
std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes = maxSourceBytes);

// The text up to the first zero byte, with invalid UTF-8 replaced by U+FFFD.
std::string textUpToZero(std::string_view bytes);

// Processors this process may run on (its CPU affinity), at least 1.
std::size_t usableProcessorCount();

// Resident memory of this process in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> residentMemoryBytes();

// The identifier of the running application, when it set one (Parlo does at start-up).
std::optional<std::string> mainBundleIdentifier();
void setMainBundleIdentifier(std::string identifier);

// The user's home folder: $HOME, else the password database; "" when neither knows.
std::string homeFolder();

}  // namespace platform::sys
