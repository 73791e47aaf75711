#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace parlo {

// What the dictation tool needs of the desktop: the microphone to record, a way to type the paste keystroke
// ("accessibility") and a way to hear the hotkey ("input monitoring").
enum class Permission { microphone, accessibility, inputMonitoring };

inline constexpr std::array<Permission, 3> allPermissions{Permission::microphone, Permission::accessibility,
                                                          Permission::inputMonitoring};

std::string_view rawValue(Permission permission);
std::optional<Permission> permissionFromRawValue(std::string_view raw);

// How the grants are read, asked for and explained on this desktop.
class PermissionSystem {
public:
    virtual ~PermissionSystem() = default;
    // Read anew at every call.
    virtual bool isGranted(Permission permission) = 0;
    // Whether reading `permission` may wait on another process (a sound server) long enough to stall the
    // interface. Such a permission is read off the main thread, so isGranted must allow that for it.
    virtual bool readsSlowly(Permission) const { return false; }
    // Asks for it where the desktop can; reports nothing back (callers test again).
    virtual void request(Permission permission) = 0;
    // Shows where the user can grant it.
    virtual void openSettings(Permission permission) = 0;
};

// The process's permission system, used by the application and the onboarding. Main thread only.
class Permissions {
public:
    static bool isGranted(Permission permission);
    // Microphone, accessibility, input monitoring, in this order; false at the first one missing, without
    // asking about the rest.
    static bool allGranted();
    static void request(Permission permission);
    static void openSettings(Permission permission);
    static bool readsSlowly(Permission permission);

    // The system in use: the X11 desktop's unless another has been installed (tests).
    static PermissionSystem& current();
    // The same, for a reader off the main thread to hold while it reads.
    static std::shared_ptr<PermissionSystem> shared();
    static void install(std::shared_ptr<PermissionSystem> system);
};

// The X11 desktop's answers: the microphone is granted when the sound system has a default input device
// now (asked anew at every read, so a sound server or microphone that comes or goes shows; safe on any
// thread, as it may wait on the sound server); accessibility when the X server offers XTEST (the paste
// keystroke); input monitoring when it offers XInput 2 (the hotkey). Without an X display (a Wayland
// session) the last two are not granted.
class DesktopPermissions final : public PermissionSystem {
public:
    using Launcher = std::function<void()>;
    DesktopPermissions();
    bool isGranted(Permission permission) override;
    bool readsSlowly(Permission permission) const override { return permission == Permission::microphone; }
    void request(Permission permission) override;
    void openSettings(Permission permission) override;

    // `openSettings` runs the permission's launcher; the defaults open the desktop's sound settings for the
    // microphone (pavucontrol or GNOME's, when installed) and a help window for the others.
    void setLauncher(Permission permission, Launcher launcher);
    static Launcher defaultLauncher(Permission permission);

private:
    std::map<Permission, Launcher> launchers_;
};

}  // namespace parlo
