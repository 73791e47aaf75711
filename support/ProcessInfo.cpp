/*
 * Reads machine facts by sysctl name, with one macro producing the cached accessors.
 */
#include "support/ProcessInfo.h"

#include "platform/sys/SystemInfo.h"

namespace ferrox {

std::string ProcessInfo::stringFromSysctl(std::string_view name) { return platform::sys::sysctlString(name); }

// The static is filled on the first call, once even with concurrent callers. Whatever that query
// returns is kept for the run, so the returned reference stays valid.
#define FERROX_SYSTEM_VALUE(function, name)                      \
    const std::string& ProcessInfo::function() {                 \
        static const std::string value = stringFromSysctl(name); \
        return value;                                            \
    }
FERROX_SYSTEM_VALUE(hwModel, "hw.model")
FERROX_SYSTEM_VALUE(processor, "machdep.cpu.brand_string")
FERROX_SYSTEM_VALUE(cores, "machdep.cpu.core_count")
FERROX_SYSTEM_VALUE(threads, "machdep.cpu.thread_count")
FERROX_SYSTEM_VALUE(vendor, "machdep.cpu.vendor")
FERROX_SYSTEM_VALUE(family, "machdep.cpu.family")
#undef FERROX_SYSTEM_VALUE

}  // namespace ferrox
