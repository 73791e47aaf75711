#pragma once

#include <string>
#include <string_view>

namespace ferrox {

// Named system values, each read once and kept for the life of the process.
struct ProcessInfo {
    static std::string stringFromSysctl(std::string_view name);
    static const std::string& hwModel();
    static const std::string& processor();
    static const std::string& cores();
    static const std::string& threads();
    static const std::string& vendor();
    static const std::string& family();
};

}  // namespace ferrox
