#pragma once

#include <QString>

#include "app/Permissions/Permissions.h"
#include "platform/desktop/DisplayProbe.h"

namespace parlo {

struct PermissionHelp {
    QString title;
    QString body;
};

// What the help window says about a permission on this desktop: what Parlo needs it for, and what is
// missing when it is not granted (under Wayland, why an X11 session is needed).
PermissionHelp permissionHelp(Permission permission, const platform::desktop::DisplayFeatures& display, bool wayland);

// The in-app help window for a permission the desktop has no settings page for. One window, brought to the
// front and updated when shown again. Main thread only.
class PermissionHelpWindow {
public:
    static void show(Permission permission);
};

}  // namespace parlo
