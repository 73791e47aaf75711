/*
 * Counts processors from the affinity mask, else those online, else 1, so callers get a positive
 * number even when both queries fail.
 */
#include "support/ConcurrencyUtilities.h"

#include <sched.h>
#include <unistd.h>

namespace ferrox {

int ConcurrencyUtilities::activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace ferrox
