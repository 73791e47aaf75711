/*
 * Answers whether the desktop grants what the program needs and opens the place where that can be
 * changed. The static calls of Permissions go through one shared slot, filled with
 * DesktopPermissions at the first use unless install has put another system there.
 * DesktopPermissions asks the sound backend or probes the X server at each query, and keeps a
 * launcher per permission for openSettings to run.
 */
#include "app/Permissions/Permissions.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>

#include "app/Permissions/PermissionHelpWindow.h"
#include "platform/audio/CaptureBackend.h"
#include "platform/desktop/DisplayProbe.h"
#include "platform/desktop/RawKeyListener.h"

namespace parlo {
namespace {

std::shared_ptr<PermissionSystem>& installed() {
    static std::shared_ptr<PermissionSystem> system;
    return system;
}

// No backend counts as no device, so the microphone is then not granted.
bool hasInputDevice() {
    const auto backend = platform::audio::CaptureBackend::system();
    return backend && backend->hasDefaultInput();
}

// The desktop's sound settings: the first of these programs that is installed.
bool openSoundSettings() {
    const std::pair<const char*, QStringList> programs[] = {
        {"pavucontrol", {"--tab=4"}},
        {"gnome-control-center", {"sound"}},
    };
    for (const auto& [program, arguments] : programs) {
        const QString path = QStandardPaths::findExecutable(program);
        // A program that is found but fails to start is passed over for the next one; when none
        // starts, the microphone's default launcher shows the help window.
        if (!path.isEmpty() && QProcess::startDetached(path, arguments)) return true;
    }
    return false;
}

}  // namespace

std::string_view rawValue(Permission permission) {
    switch (permission) {
        case Permission::microphone: return "microphone";
        case Permission::accessibility: return "accessibility";
        case Permission::inputMonitoring: return "inputMonitoring";
    }
    return {};
}

// Searches with rawValue, so the names are written in one place. The match is exact: "microphone"
// is found, "Microphone" and an empty string give nothing.
std::optional<Permission> permissionFromRawValue(std::string_view raw) {
    for (const auto permission : allPermissions) {
        if (rawValue(permission) == raw) return permission;
    }
    return std::nullopt;
}

bool Permissions::isGranted(Permission permission) { return current().isGranted(permission); }

bool Permissions::allGranted() {
    return std::all_of(allPermissions.begin(), allPermissions.end(), [](auto p) { return isGranted(p); });
}

void Permissions::request(Permission permission) { current().request(permission); }
void Permissions::openSettings(Permission permission) { current().openSettings(permission); }
bool Permissions::readsSlowly(Permission permission) { return current().readsSlowly(permission); }

// The slot owns the object, so this reference holds only until install replaces it, unless someone
// still holds the pointer from shared.
PermissionSystem& Permissions::current() { return *shared(); }

std::shared_ptr<PermissionSystem> Permissions::shared() {
    auto& system = installed();
    if (!system) system = std::make_shared<DesktopPermissions>();
    return system;
}

// Installing a null pointer empties the slot, and the next use makes a new DesktopPermissions.
void Permissions::install(std::shared_ptr<PermissionSystem> system) { installed() = std::move(system); }

DesktopPermissions::DesktopPermissions() {
    for (const auto permission : allPermissions) launchers_[permission] = defaultLauncher(permission);
}

bool DesktopPermissions::isGranted(Permission permission) {
    switch (permission) {
        case Permission::microphone: return hasInputDevice();
        case Permission::accessibility: return platform::desktop::probeDisplay().xtest;
        case Permission::inputMonitoring: return platform::desktop::probeDisplay().xinput2;
    }
    return false;
}

void DesktopPermissions::request(Permission permission) {
    // Nothing on X11 asks the user: the microphone and XTEST are there or not. Selecting the raw key
    // events once is what the hotkey will do, so a server that refuses it shows now.
    if (permission == Permission::inputMonitoring) platform::desktop::selectRawKeyEventsOnce();
}

void DesktopPermissions::openSettings(Permission permission) {
    // An empty function given to setLauncher turns this into a no-op; calling it without the test
    // would throw.
    if (const auto& launcher = launchers_[permission]) launcher();
}

void DesktopPermissions::setLauncher(Permission permission, Launcher launcher) {
    launchers_[permission] = std::move(launcher);
}

DesktopPermissions::Launcher DesktopPermissions::defaultLauncher(Permission permission) {
    if (permission == Permission::microphone) {
        return [] {
            if (!openSoundSettings()) PermissionHelpWindow::show(Permission::microphone);
        };
    }
    // The permission is captured by value, as the launcher outlives this call.
    return [permission] { PermissionHelpWindow::show(permission); };
}

}  // namespace parlo
