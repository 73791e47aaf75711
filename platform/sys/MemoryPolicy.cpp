#include "platform/sys/MemoryPolicy.h"

#include <malloc.h>

namespace platform::sys {

void returnLargeBlocksToTheSystem() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace platform::sys
