#pragma once

namespace platform::sys {

// Has blocks of 256 KB and more mapped on their own and given back to the system when freed. glibc raises its
// threshold for that each time such a block is freed, after which large blocks come from the heaps of the
// threads that made them and stay with the process: a ten-hour transcription, which makes and frees many
// such blocks on many threads, grew by two gigabytes beyond what it held. Programs call it once at start.
void returnLargeBlocksToTheSystem();

}  // namespace platform::sys
