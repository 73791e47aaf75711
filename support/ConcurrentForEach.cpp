/*
 * Takes the processor count from the platform layer on each call.
 */
#include "support/ConcurrentForEach.h"

#include "platform/sys/SystemInfo.h"

namespace ferrox {

int ConcurrencyUtilities::activeProcessorCount() { return static_cast<int>(platform::sys::usableProcessorCount()); }

}  // namespace ferrox
