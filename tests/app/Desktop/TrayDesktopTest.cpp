// The tray icon in a real system tray (trayer) on a private X server.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/Menu/MenuBarController.h"
#include "tests/app/Desktop/DesktopTest.h"
#include "tests/app/Menu/Contrast.h"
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
    // A right click on the middle of the tray's panel, which holds our icon alone. On a loaded machine the
    // icon may not take clicks yet when it first shows, so the click is repeated until the menu opens.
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

// The screen under the icon's window, as the user sees it on the tray.
QImage shownIcon(const QSystemTrayIcon& icon) {
    const QRect area = icon.geometry();
    if (area.isEmpty()) return {};
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// Equal give or take rounding (trayer's tint blend takes one off each channel).
bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
           std::abs(qBlue(a) - qBlue(b)) <= 2;
}

// Whether `shown` is `icon` painted over a panel of `panel` as the tray draws it: the tray has docked the icon
// and drawn this variant.
bool showsIcon(const QImage& shown, const QIcon& icon, QRgb panel) {
    QImage expected(shown.size(), QImage::Format_RGB32);
    expected.fill(panel);
    {
        QPainter painter(&expected);
        icon.paint(&painter, expected.rect());
    }
    const QImage picture = shown.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (!near(picture.pixel(x, y), expected.pixel(x, y))) return false;
        }
    }
    return true;
}

// The screenshot of each variant docked in a dark and in a light tray has enough pixels at 3:1 against the panel.
TEST_F(TrayDesktopTest, EveryVariantStandsOutOnADarkAndOnALightPanel) {
    struct Tray {
        std::string colour;  // as the tray is given it
        QRgb rgb;
    };
    const Tray trays[] = {{"202020", qRgb(0x20, 0x20, 0x20)}, {"f0f0f0", qRgb(0xf0, 0xf0, 0xf0)}};
    const MenuState states[] = {MenuState::loadingModel(), MenuState::idle(), MenuState::recording(),
                                MenuState::transcribing(), MenuState::error("no model")};
    MenuBarController menu;
    QSystemTrayIcon& icon = *menu.trayIcon();
    for (const auto& tray : trays) {
        ASSERT_TRUE(server().restartTray(tray.colour)) << tray.colour;
        for (const auto& state : states) {
            SCOPED_TRACE("tray " + tray.colour + ", " + state.title().toStdString());
            menu.setState(state);
            QImage shown;
            QRgb background = 0;
            // Until the icon has docked in this tray and shows this variant.
            const bool docked = waitFor(
                [&] {
                    shown = shownIcon(icon);
                    if (shown.isNull()) return false;
                    background = testing::commonestColour(shown);
                    return near(background, tray.rgb) && showsIcon(shown, icon.icon(), background);
                },
                std::chrono::seconds(30));
            ASSERT_TRUE(docked) << "the tray shows " << std::hex << (background & 0xffffff) << " around the icon";
            const auto seen = testing::standout(shown, background);
            EXPECT_GE(seen.visible, testing::visibleGlyphPixels)
                << seen.differing << " pixels differ from the panel, the best at " << seen.best << ":1";
            RecordProperty(tray.colour + " " + state.title().toStdString(),
                           std::to_string(seen.visible) + " of " + std::to_string(seen.differing) + " at 3:1, best " +
                               std::to_string(seen.best));
        }
    }
}

}  // namespace
}  // namespace parlo
