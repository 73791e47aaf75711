/*
 * Opens a connection for this one call and asks about extensions only once connected, so a failed
 * open leaves every flag false.
 */
#include "platform/desktop/DisplayProbe.h"

#include "platform/desktop/X11Connection.h"

namespace platform::desktop {

DisplayFeatures probeDisplay(const std::string& displayName) {
    DisplayFeatures features;
    const auto connection = X11Connection::open(features.why, displayName);
    if (!connection) return features;
    features.connected = true;
    features.xtest = connection->hasExtension("XTEST");
    features.xinput2 = connection->hasXInput2();
    return features;
}

}  // namespace platform::desktop
