// The tray icon in a real system tray (trayer) on a private X server.
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/Menu/MenuBarController.h"
#include "tests/app/Desktop/DesktopTest.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using testing::waitFor;

class TrayDesktopTest : public testing::DesktopTest {};

TEST_F(TrayDesktopTest, TheIconDocksInTheTrayAndItsMenuOpensWithItsItems) {
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    MenuBarController menu;
    QSystemTrayIcon* icon = menu.trayIcon();
    ASSERT_TRUE(waitFor([&] { return icon->isVisible() && !icon->geometry().isEmpty(); }));
    // A right click on the middle of the tray's panel, which holds our icon alone (Qt gives the icon's
    // geometry inside the tray, not on the screen). On a loaded machine the icon may not take clicks yet
    // when it first shows, so the click is repeated until the menu opens.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        run("eval \"$(xdotool search --name '^panel$' getwindowgeometry --shell)\" && "
            "xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3");
        opened = waitFor([&] { return menu.menu().isVisible(); }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(opened);
    int shown = 0;
    for (const QAction* action : menu.menu().actions()) shown += action->isVisible();
    EXPECT_EQ(shown, 7);  // the last-text line is hidden until the first result
    menu.menu().hide();
}

}  // namespace
}  // namespace parlo
