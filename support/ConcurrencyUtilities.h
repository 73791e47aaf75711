#pragma once

namespace ferrox {

struct ConcurrencyUtilities {
    // The processors this process may run on (its CPU affinity), read anew at every call.
    static int activeProcessorCount();
};

}  // namespace ferrox
