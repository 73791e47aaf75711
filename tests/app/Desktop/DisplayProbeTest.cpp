// What the permission probes read from real X servers, and from none.
#include "platform/desktop/DisplayProbe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/Permissions/Permissions.h"
#include "platform/desktop/RawKeyListener.h"
#include "tests/app/Desktop/DesktopTest.h"

namespace parlo {
namespace {

using platform::desktop::probeDisplay;

// Sets or clears an environment variable for the scope.
class EnvironmentOverride {
public:
    // The old value is copied into a string, because the pointer from `getenv` may no longer be
    // valid once the variable is changed.
    EnvironmentOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~EnvironmentOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class DisplayProbeTest : public testing::DesktopTest {};

TEST_F(DisplayProbeTest, AFullXServerGrantsTheKeystrokeAndTheHotkey) {
    const auto features = probeDisplay(server().display());
    EXPECT_TRUE(features.connected);
    EXPECT_TRUE(features.xtest);
    EXPECT_TRUE(features.xinput2);
    // The permissions are given no display name, unlike the probe above. They depend on `DISPLAY`,
    // which the test environment has set to this same server.
    DesktopPermissions permissions;
    EXPECT_TRUE(permissions.isGranted(Permission::accessibility));
    EXPECT_TRUE(permissions.isGranted(Permission::inputMonitoring));
}

TEST_F(DisplayProbeTest, AServerWithoutXTestCannotTypeThePaste) {
    std::string why;
    const auto bare = fixtures::XServer::start(why, {.xvfbArguments = {"-extension", "XTEST"}});
    ASSERT_TRUE(bare) << why;
    const auto features = probeDisplay(bare->display());
    EXPECT_TRUE(features.connected);
    EXPECT_FALSE(features.xtest);
    EXPECT_TRUE(features.xinput2);
    // Declared after `bare`, so it is destroyed first: `DISPLAY` names the shared server again
    // before this one goes.
    EnvironmentOverride display("DISPLAY", bare->display().c_str());
    EXPECT_FALSE(DesktopPermissions().isGranted(Permission::accessibility));
}

TEST_F(DisplayProbeTest, WithoutADisplayNeitherIsGrantedAndTheReasonIsGiven) {
    struct Case {
        const char* name;
        const char* wayland;
        const char* why;
    };
    // The two cases differ only in `WAYLAND_DISPLAY`, which alone must change the reason given.
    const Case cases[] = {
        {"no display", nullptr, "no X display is set (DISPLAY)"},
        {"Wayland session", "wayland-0", "this is a Wayland session without an X display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentOverride display("DISPLAY", nullptr);
        EnvironmentOverride wayland("WAYLAND_DISPLAY", c.wayland);
        // Cleared in both cases, so that the session type of the machine running the tests cannot
        // influence the reason.
        EnvironmentOverride session("XDG_SESSION_TYPE", nullptr);
        const auto features = probeDisplay();
        EXPECT_FALSE(features.connected);
        EXPECT_FALSE(features.xtest || features.xinput2);
        EXPECT_EQ(features.why, c.why);
        DesktopPermissions permissions;
        EXPECT_FALSE(permissions.isGranted(Permission::accessibility));
        EXPECT_FALSE(permissions.isGranted(Permission::inputMonitoring));
        // With no display to connect to, selecting raw key events must report failure by returning
        // false.
        EXPECT_FALSE(platform::desktop::selectRawKeyEventsOnce());
    }
}

}  // namespace
}  // namespace parlo
