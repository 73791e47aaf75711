#include "platform/sys/MemoryPolicy.h"

#include <malloc.h>

namespace platform::sys {

// Called at start, before any thread: mallopt must not run beside allocations.
void returnLargeBlocksToTheSystem() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }  // NOLINT(concurrency-mt-unsafe)

}  // namespace platform::sys
