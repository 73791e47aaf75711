/*
 * Answers questions about the machine and the process from /proc, /sys, system calls and the
 * environment. sysctlString maps a name to its source, reads that with readBounded, cleans it with
 * textUpToZero and picks the value out. The cpuinfo helpers all run on forEachCpuInfoLine, whose
 * empty key marks the end of a processor block. The application identifier is the one piece of
 * mutable state kept here, guarded by its mutex; the other values are read afresh on each call.
 */
#include "platform/sys/SystemInfo.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

namespace platform::sys {
namespace {

std::string_view trim(std::string_view s) {
    const char* space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(space);
    // A non-space character was found above, so the search from the back finds one too.
    return s.substr(first, last - first + 1);
}

// Calls `body(key, value)` for every "key : value" line; a blank line ends a processor block and
// is reported as an empty key.
template <typename Body>
void forEachCpuInfoLine(std::string_view text, Body&& body) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a newline `end` is npos, and substr then takes all that is left.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (trim(line).empty()) body(std::string_view{}, std::string_view{});
            continue;
        }
        // Splits at the first colon, so later colons stay in the value.
        body(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
}

std::string countThreads(std::string_view cpuInfo) {
    std::size_t count = 0;
    forEachCpuInfoLine(cpuInfo, [&](std::string_view key, std::string_view) {
        if (key == "processor") ++count;
    });
    return count == 0 ? std::string{} : std::to_string(count);
}

std::string countCores(std::string_view cpuInfo) {
    // A core is a distinct (physical id, core id) pair; without those, every processor is a core.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    bool sawCoreIds = false;
    // Records the block's pair and clears both fields, so a block lacking one of them does not
    // inherit it from the block before. Two packages with core ids 0 and 1 each, listed as eight
    // processors, leave four distinct pairs.
    auto closeBlock = [&] {
        if (!core.empty()) {
            cores.emplace(physical, core);
            sawCoreIds = true;
        }
        physical.clear();
        core.clear();
    };
    forEachCpuInfoLine(cpuInfo, [&](std::string_view key, std::string_view value) {
        if (key.empty()) closeBlock();
        else if (key == "physical id") physical = value;
        else if (key == "core id") core = value;
    });
    // The text may end without a blank line; if it had one, the fields are already empty and this
    // adds nothing.
    closeBlock();
    return sawCoreIds ? std::to_string(cores.size()) : countThreads(cpuInfo);
}

// The order of `keys` is the order of preference: a later key is tried only when the earlier ones
// are absent or empty.
std::string firstOf(std::string_view cpuInfo, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        auto value = cpuInfoValue(cpuInfo, key);
        if (!value.empty()) return value;
    }
    return {};
}

std::mutex identityMutex;
std::optional<std::string> bundleIdentifier;

}  // namespace

std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Sized by the limit rather than the file's length, because files under /proc commonly report
    // a size of zero; trimmed below to what was read.
    std::string data(maxBytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(maxBytes));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

std::string textUpToZero(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string out;
    out.reserve(bytes.size());
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or a byte
        // that cannot start a sequence.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length check also keeps the loop below from reading past the end when a sequence is
        // cut off.
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            valid = (cc & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (valid && ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
                      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            valid = false;
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            // Moves on by one byte only, so a valid character after a broken sequence survives: E2
            // 82 41 gives two replacements and then "A".
            ++i;
        }
    }
    return out;
}

std::string cpuInfoValue(std::string_view cpuInfo, std::string_view key) {
    std::string found;
    bool done = false;
    // Blank lines before the first block must not end the search, so a block counts as ended only
    // after a key has been seen.
    bool inBlock = false;
    forEachCpuInfoLine(cpuInfo, [&](std::string_view k, std::string_view value) {
        if (done) return;
        if (k.empty()) {
            done = inBlock;  // the first processor block has ended
            return;
        }
        inBlock = true;
        if (k == key) {
            found = value;
            done = true;
        }
    });
    return found;
}

std::string sysctlString(std::string_view name, const SystemSources& sources) {
    if (name == "hw.model") {
        // The device-tree text ends in a zero byte and the DMI text in a newline, hence both
        // clean-ups; an empty result falls through to the next source.
        for (const auto* path : {&sources.dmiProductName, &sources.deviceTreeModel}) {
            if (auto data = readBounded(*path)) {
                auto text = std::string(trim(textUpToZero(*data)));
                if (!text.empty()) return text;
            }
        }
        return {};
    }
    // Names outside this group leave before cpuinfo is read.
    if (!name.starts_with("machdep.cpu.")) return {};
    const auto cpuInfo = readBounded(sources.cpuInfo);
    if (!cpuInfo) return {};
    const std::string text = textUpToZero(*cpuInfo);
    if (name == "machdep.cpu.brand_string") return firstOf(text, {"model name", "Model", "Hardware", "cpu model"});
    if (name == "machdep.cpu.core_count") return countCores(text);
    if (name == "machdep.cpu.thread_count") return countThreads(text);
    if (name == "machdep.cpu.vendor") return firstOf(text, {"vendor_id", "CPU implementer", "vendor"});
    if (name == "machdep.cpu.family") return firstOf(text, {"cpu family", "CPU architecture"});
    return {};
}

std::size_t usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's processor mask is larger than cpu_set_t; the count of online
    // processors then stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<std::uint64_t> residentMemoryBytes() {
    auto data = readBounded("/proc/self/statm", 256);
    if (!data) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    // The second field of statm is resident pages: 2500 pages of 4096 bytes give 10240000 bytes.
    if (std::sscanf(data->c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

std::optional<std::string> mainBundleIdentifier() {
    std::lock_guard lock(identityMutex);
    return bundleIdentifier;
}

void setMainBundleIdentifier(std::string identifier) {
    std::lock_guard lock(identityMutex);
    bundleIdentifier = std::move(identifier);
}

std::string homeFolder() {
    // An empty HOME is treated like an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr && pw.pw_dir) {
        // pw_dir points into the local buffer, so it is copied into the returned string.
        return pw.pw_dir;
    }
    return {};
}

}  // namespace platform::sys
