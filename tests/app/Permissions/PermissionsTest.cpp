/*
 * Checks the permission names, the all-granted query, the desktop launchers and the help texts.
 * The fixture puts a scripted permission system behind the static Permissions functions, so a test
 * sets the answers in a map and reads back which questions were asked. The launcher and help tests
 * need no fixture: they work on a local object or on display features passed in as values, so no
 * real display decides their outcome.
 */
#include "app/Permissions/Permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/Permissions/PermissionHelpWindow.h"
#include "app/Texts.h"
#include "platform/desktop/PasteKeystroke.h"

namespace parlo {
namespace {

// Stands in for the real permission system. It logs the questions as well as answering them, so a
// test can check how a result was reached and not just the result.
class ScriptedPermissions final : public PermissionSystem {
public:
    bool isGranted(Permission permission) override {
        asked.push_back(permission);
        // operator[] inserts false for a permission that is not in the map, so one the script
        // leaves out counts as not granted.
        return granted[permission];
    }
    void request(Permission) override {}
    void openSettings(Permission) override {}
    std::map<Permission, bool> granted;
    std::vector<Permission> asked;
};

class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override { Permissions::install(scripted); }
    // What SetUp installs is static state that outlives the test object, so it is replaced here
    // and the script does not go on answering in later tests.
    void TearDown() override { Permissions::install(nullptr); }
    // Shared, so the test keeps its own handle and can change the answers after installing it.
    // GoogleTest builds a new fixture object for each test, so the map and the log start empty.
    std::shared_ptr<ScriptedPermissions> scripted = std::make_shared<ScriptedPermissions>();
};

TEST_F(PermissionsTest, RawValuesNameEachPermissionAndNothingElse) {
    // Pins the order as well as the members: the expected question lists in the next test follow
    // the same order.
    EXPECT_EQ(std::vector<Permission>(allPermissions.begin(), allPermissions.end()),
              (std::vector<Permission>{Permission::microphone, Permission::accessibility,
                                       Permission::inputMonitoring}));
    for (const auto permission : allPermissions) EXPECT_EQ(permissionFromRawValue(rawValue(permission)), permission);
    EXPECT_EQ(rawValue(Permission::inputMonitoring), "inputMonitoring");
    // Near misses: an empty name, a wrong capital, an unknown permission and another spelling of a
    // real one. Each must give no value instead of falling back to some permission.
    for (const char* other : {"", "Microphone", "camera", "input_monitoring"}) {
        EXPECT_EQ(permissionFromRawValue(other), std::nullopt) << other;
    }
}

TEST_F(PermissionsTest, AllGrantedAsksInOrderAndStopsAtTheFirstMissing) {
    struct Case {
        std::map<Permission, bool> granted;
        bool all;
        std::vector<Permission> asked;
    };
    using enum Permission;
    // Each of the first three cases has one missing permission, at a different place. With
    // accessibility missing, the questions are microphone and accessibility; input monitoring is
    // not asked about although it is granted.
    const Case cases[] = {
        {{{microphone, false}, {accessibility, true}, {inputMonitoring, true}}, false, {microphone}},
        {{{microphone, true}, {accessibility, false}, {inputMonitoring, true}}, false, {microphone, accessibility}},
        {{{microphone, true}, {accessibility, true}, {inputMonitoring, false}},
         false,
         {microphone, accessibility, inputMonitoring}},
        {{{microphone, true}, {accessibility, true}, {inputMonitoring, true}},
         true,
         {microphone, accessibility, inputMonitoring}},
    };
    for (const auto& c : cases) {
        scripted->granted = c.granted;
        // One script serves all the cases. Without clearing, the second case would see microphone,
        // microphone, accessibility and fail.
        scripted->asked.clear();
        EXPECT_EQ(Permissions::allGranted(), c.all);
        EXPECT_EQ(scripted->asked, c.asked);
    }
}

TEST(DesktopPermissionsTest, OpenSettingsRunsThePermissionsLauncher) {
    DesktopPermissions permissions;
    std::vector<Permission> launched;
    for (const auto permission : allPermissions) {
        // The permission is captured by value because the loop variable is gone by the time the
        // launcher runs; the list is captured by reference and outlives the calls.
        permissions.setLauncher(permission, [&launched, permission] { launched.push_back(permission); });
    }
    // Opened in the reverse of the order they were registered in, so running launchers by position
    // would fail. The third launcher stays unused and must not appear in the list.
    permissions.openSettings(Permission::accessibility);
    permissions.openSettings(Permission::microphone);
    EXPECT_EQ(launched, (std::vector<Permission>{Permission::accessibility, Permission::microphone}));
}

TEST(PermissionHelpTest, SaysWhatIsMissingOnThisDesktop) {
    using platform::desktop::DisplayFeatures;
    struct Case {
        const char* name;
        Permission permission;
        DisplayFeatures display;
        bool wayland;
        const char* mentions;  // nullptr: no note beyond the explanation
    };
    const DisplayFeatures full{true, true, true, {}};
    // Passed with both values of the Wayland flag below: the same missing display must be
    // explained as a Wayland session in one case and as no X display in the other.
    const DisplayFeatures none{false, false, false, "no display"};
    const Case cases[] = {
        {"granted", Permission::accessibility, full, false, nullptr},
        {"no XTEST", Permission::accessibility, {true, false, true, {}}, false, "does not offer XTEST"},
        {"no XInput 2", Permission::inputMonitoring, {true, true, false, {}}, false, "does not offer XInput 2"},
        {"Wayland, keystroke", Permission::accessibility, none, true, "Wayland session"},
        {"Wayland, hotkey", Permission::inputMonitoring, none, true, "Wayland session"},
        {"no display", Permission::inputMonitoring, none, false, "no X display"},
    };
    for (const auto& c : cases) {
        const auto help = permissionHelp(c.permission, c.display, c.wayland);
        // A full display outside Wayland gives the bare explanation. It serves as the expected
        // beginning of every other body, so a note may follow the explanation but not replace it.
        const auto explanation = permissionHelp(c.permission, full, false).body;
        EXPECT_FALSE(help.title.isEmpty()) << c.name;
        EXPECT_TRUE(help.body.startsWith(explanation)) << c.name;
        if (c.mentions) {
            EXPECT_TRUE(help.body.contains(c.mentions)) << c.name << ": " << help.body.toStdString();
        } else {
            EXPECT_EQ(help.body, explanation) << c.name;
        }
    }
}

TEST(PermissionHelpTest, TheKeystrokeHelpNamesEveryKeystrokeThePasterTypes) {
    using platform::desktop::PasteShortcut;
    // With nothing missing the body carries no note, so the keystroke names have to come from the
    // explanation itself.
    const auto body = permissionHelp(Permission::accessibility, {true, true, true, {}}, false).body;
    // The list is written by hand: a shortcut added to the enum goes unchecked until it is added
    // here too.
    for (const auto shortcut : {PasteShortcut::ctrlV, PasteShortcut::ctrlShiftV, PasteShortcut::shiftInsert}) {
        EXPECT_TRUE(body.contains(platform::desktop::shortcutName(shortcut))) << body.toStdString();
    }
}

TEST(PermissionHelpTest, NamesTheAppAsItsWindowAndMenuDo) {
    // The user knows the app by the name on its window and tray menu; the code's name is not theirs.
    using platform::desktop::DisplayFeatures;
    const DisplayFeatures displays[] = {{true, true, true, {}},
                                        {true, false, false, {}},
                                        {false, false, false, "no display"}};
    for (const auto permission : allPermissions) {
        for (const auto& display : displays) {
            // Three permissions, three displays and two session kinds make 18 bodies, so the notes
            // are checked for the name as well as the explanations.
            for (const bool wayland : {false, true}) {
                const auto body = permissionHelp(permission, display, wayland).body;
                EXPECT_TRUE(body.contains(texts::windowTitle)) << body.toStdString();
                EXPECT_FALSE(body.contains("Parlo")) << body.toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace parlo
