// The build flavour of the end-to-end tests' `parlo`: the hub the test starts (PARLO_TEST_HUB_ENDPOINT) and
// log lines on standard error, where the test reads them.
#include <cstdlib>

#include "app/BuildFlavour.h"

namespace parlo {

BuildFlavour buildFlavour() {
    BuildFlavour flavour;
    if (const char* endpoint = std::getenv("PARLO_TEST_HUB_ENDPOINT")) flavour.hubEndpoint = endpoint;
    flavour.logToStandardError = true;
    return flavour;
}

}  // namespace parlo
