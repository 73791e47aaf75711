/*
 * Supplies the default build settings: no hub override, system log, unwrapped recorder.
 */
#include "app/BuildFlavour.h"

namespace parlo {

BuildFlavour buildFlavour() { return {}; }

}  // namespace parlo
