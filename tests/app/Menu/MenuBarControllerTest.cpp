/*
 * Checks what a user can see of MenuBarController: the state line, the last-text line, the menu's
 * items and the tray icon's pixels, and also what it logs. Tests pass in states and messages
 * through setState(), flash() and showError() and read back the texts of the menu's actions; where
 * the sequence matters, StateLine collects the titles from the action's change signal. A flash
 * ends on a timer, so the tests about it give the constructor a short duration and run the event
 * loop until flashPending() is false. SetUp() calls qtApplication() before a test makes any
 * widgets.
 */
#include "app/Menu/MenuBarController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/app/Menu/Contrast.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using testing::AppLogCapture;
using testing::qtApplication;
using testing::waitFor;
using Variant = StatusIcon::Variant;

// Every title the state line takes, in order.
struct StateLine {
    // The action is also the connection's context, so the connection ends with it. The lambda
    // holds `this`, so a StateLine must stay where it was made for as long as the title can
    // change.
    explicit StateLine(MenuBarController& menu) {
        QObject::connect(menu.stateItem(), &QAction::changed, menu.stateItem(), [this, &menu] {
            const auto text = menu.stateItem()->text().toStdString();
            // QAction emits changed() for other properties too, such as being enabled, so a title
            // equal to the last one is skipped. "Ready" set twice in a row is therefore listed
            // once.
            if (titles.empty() || titles.back() != text) titles.push_back(text);
        });
    }
    std::vector<std::string> titles;
};

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class MenuBarControllerTest : public ::testing::Test {
protected:
    void SetUp() override { qtApplication(); }
};

TEST_F(MenuBarControllerTest, EachStateHasItsTitleAndIcon) {
    struct Case {
        MenuState state;
        std::string title;
        Variant icon;
    };
    // Percentages are cut, not rounded: 0.999 shows 99%, and NaN drops the number. An error keeps
    // up to 50 characters: 50 "é" stay whole, while 60 become 49 and "…", which is 50 again. A cut
    // inside a word goes back to the end of the word before: "Model not found. Please check the
    // model or repo" is 47 characters, and " name" would take it past 49. A single long word, like
    // the row of "é", is cut where it stands.
    const Case cases[] = {
        {MenuState::loadingModel(), "Loading model…", Variant::loading},
        {MenuState::idle(), "Ready", Variant::idle},
        {MenuState::recording(), "Recording…", Variant::recording},
        {MenuState::transcribing(), "Transcribing…", Variant::transcribing},
        {MenuState::needsAccessibility(), "⚠︎ Accessibility permission required", Variant::warning},
        {MenuState::downloading(0.0), "Downloading model — 0%", Variant::loading},
        {MenuState::downloading(0.999), "Downloading model — 99%", Variant::loading},
        {MenuState::downloading(1.0), "Downloading model — 100%", Variant::loading},
        {MenuState::downloading(std::nan("")), "Downloading model…", Variant::loading},
        {MenuState::error("disk full"), "Error: disk full", Variant::warning},
        {MenuState::error(repeated("é", 50)), "Error: " + repeated("é", 50), Variant::warning},
        // Longer messages keep their whole words, and "…" says there was more.
        {MenuState::error(repeated("é", 60)), "Error: " + repeated("é", 49) + "…", Variant::warning},
        {MenuState::error("Model: The model hub could not be reached (https://huggingface.co): Could not resolve"),
         "Error: Model: The model hub could not be reached…", Variant::warning},
        {MenuState::error("Model not found. Please check the model or repo name and try again.\nError: x"),
         "Error: Model not found. Please check the model or repo…", Variant::warning},
        {MenuState::error("Network error for ferroxinc/sonara-coreml: Could not resolve host: a.example"),
         "Error: Network error for ferroxinc/sonara-coreml: Could…", Variant::warning},
    };
    MenuBarController menu;
    EXPECT_EQ(menu.stateItem()->text().toStdString(), "Loading model…");  // from the start
    for (const auto& c : cases) {
        menu.setState(c.state);
        EXPECT_EQ(menu.stateItem()->text().toStdString(), c.title);
        EXPECT_EQ(c.state.icon(), c.icon);
    }
}

TEST_F(MenuBarControllerTest, TheMenuHoldsItsItemsInOrderAndCallsItsOwner) {
    AppLogCapture log;
    MenuBarController menu;
    int quits = 0, settings = 0;
    menu.onQuit = [&] { ++quits; };
    menu.onShowAccessibility = [&] { ++settings; };
    std::vector<std::string> titles;
    for (const QAction* action : menu.menu().actions()) {
        titles.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Loading model…", "", "---", "Hold Right Alt to dictate", "---",
                                                "Open Accessibility Settings…", "---", "Quit Quillo"}));
    // The indexes follow the titles just compared, so an item added in the middle shifts them: 0
    // is the state line, 1 the last text, 3 the hint, 5 the settings and 7 quit. The state line
    // and the hint are disabled because they are only for reading, and the last text stays hidden
    // while there is none.
    const auto actions = menu.menu().actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isVisible());
    EXPECT_FALSE(actions[3]->isEnabled());
    EXPECT_EQ(actions[7]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    actions[5]->trigger();
    actions[7]->trigger();
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(quits, 1);
    // Rewrites the hint in place, so the pointer in `actions` taken earlier still shows the new
    // text.
    menu.showDictationOff();
    EXPECT_EQ(actions[3]->text().toStdString(), "Dictation is off until the next launch");
    EXPECT_FALSE(actions[3]->isEnabled());
    // Without a tray (the offscreen platform has none) the controller says so and goes on.
    EXPECT_EQ(log.lines().back(), "app: no system tray — the tray icon won't show until one appears");
}

TEST_F(MenuBarControllerTest, TheLastTextLineKeepsEightyCharactersAndShowsAmpersands) {
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    const std::string combining = "e\xCC\x81";        // e and a combining acute: one character
    const std::string family = "👨‍👩‍👧";  // one character of five code points
    // The limit is 80 visible characters, whatever their size: 80 accented letters are 240 bytes
    // and stay whole. With 81, the first 80 stay and "…" is added on top, unlike the state line,
    // where it takes the place of the fiftieth character.
    const Case cases[] = {
        {"80 with combining marks", repeated(combining, 80), "✓ " + repeated(combining, 80)},
        {"81 with combining marks", repeated(combining, 81), "✓ " + repeated(combining, 80) + "…"},
        {"81 emoji", repeated(family, 81), "✓ " + repeated(family, 80) + "…"},
        {"ampersand", "Tom & Jerry", "✓ Tom && Jerry"},  // "&&" is how a menu shows "&"
    };
    MenuBarController menu;
    for (const auto& c : cases) {
        menu.flash(MenuState::idle(), c.message);
        EXPECT_TRUE(menu.lastTextItem()->isVisible()) << c.name;
        EXPECT_EQ(menu.lastTextItem()->text().toStdString(), c.shown) << c.name;
    }
    const std::string sixty = repeated("x", 60);
    // One message meets two limits: 60 characters fit whole in the last-text line but not in the
    // state line, which keeps 49 of them and "…".
    menu.showError(sixty);
    EXPECT_EQ(menu.lastTextItem()->text().toStdString(), "⚠︎ " + sixty);
    EXPECT_EQ(menu.stateItem()->text().toStdString(), "Error: " + repeated("x", 49) + "…");
    menu.setState(MenuState::recording());  // state changes leave the last text alone
    EXPECT_EQ(menu.lastTextItem()->text().toStdString(), "⚠︎ " + sixty);
    // A reason given apart takes the last-text line.
    menu.showError("Model: The model hub could not be reached", "Could not resolve host: hub.example");
    EXPECT_EQ(menu.lastTextItem()->text().toStdString(), "⚠︎ Could not resolve host: hub.example");
    EXPECT_EQ(menu.stateItem()->text().toStdString(), "Error: Model: The model hub could not be reached");
}

TEST_F(MenuBarControllerTest, AFlashShowsReadyThenRestoresItsStateUnlessSomethingCameFirst) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(MenuBarController&)> after;  // what happens right after the flash
        std::vector<std::string> titles;                // the state line from the flash on
    };
    // The first row shows that a flash ends in the state passed to flash(), not in the loading
    // state that came before it. In the other rows a later call cancels that restore, so the
    // accessibility title never appears. The second flash in the last row shows "Ready" again,
    // which StateLine doesn't repeat, and then restores its own state.
    const Case cases[] = {
        {"alone", [](MenuBarController&) {}, {"Ready", "⚠︎ Accessibility permission required"}},
        {"then recording", [](MenuBarController& m) { m.setState(MenuState::recording()); }, {"Ready", "Recording…"}},
        {"then an error", [](MenuBarController& m) { m.showError("no model"); }, {"Ready", "Error: no model"}},
        {"then another flash",
         [](MenuBarController& m) { m.flash(MenuState::transcribing(), "second"); },
         {"Ready", "Transcribing…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuBarController menu(150ms);
        menu.setState(MenuState::loadingModel());
        // Attached after setState(), so the list begins with the flash.
        StateLine line(menu);
        menu.flash(MenuState::needsAccessibility(), "first");
        // The event loop hasn't run since flash(), so the restore is still pending when this
        // change arrives.
        c.after(menu);
        // A restore still pending would run before this wait ends.
        ASSERT_TRUE(waitFor([&] { return !menu.flashPending(); }));
        EXPECT_EQ(line.titles, c.titles);
    }
}

TEST_F(MenuBarControllerTest, TheLogHasALineForEachChangeOfTheStateLine) {
    using namespace std::chrono_literals;
    AppLogCapture log;
    MenuBarController menu(20ms);
    menu.setState(MenuState::recording());
    menu.setState(MenuState::transcribing());
    menu.flash(MenuState::idle(), "text");  // "Ready" at once, and again when the flash ends
    ASSERT_TRUE(waitFor([&] { return !menu.flashPending(); }));
    menu.setState(MenuState::error("a"));
    menu.setState(MenuState::error("b"));
    std::vector<std::string> states;
    for (const auto& line : log.lines()) {
        // Leaves out the controller's other log lines, such as the one about a missing tray.
        if (line.starts_with("app: state: ")) states.push_back(line);
    }
    // The first line comes from the constructor, before any setState(). "Ready" has one line
    // because the end of the flash doesn't change the text, while the two errors have one each
    // because their texts differ.
    EXPECT_EQ(states, (std::vector<std::string>{"app: state: Loading model…", "app: state: Recording…",
                                                "app: state: Transcribing…", "app: state: Ready",
                                                "app: state: Error: a", "app: state: Error: b"}));
}

// The tray's colours are unknown: whatever the desktop's text colour, the icon stands out from a panel of any
// colour.
TEST_F(MenuBarControllerTest, TheTrayIconStandsOutOnAnyPanelWhateverTheTextColour) {
    // The palette belongs to the whole application, so it is put back at the end; otherwise later
    // tests would run with the last colour tried here.
    const QPalette desktop = QApplication::palette();
    for (const QColor text :
         {QColor(Qt::black), QColor(0x77, 0x77, 0x77), QColor(0x99, 0x99, 0x99), QColor(Qt::white)}) {
        QPalette palette = desktop;
        palette.setColor(QPalette::WindowText, text);
        // Set before the controller is made, so the icon is created under this text colour.
        QApplication::setPalette(palette);
        MenuBarController menu;
        menu.setState(MenuState::idle());
        // A device pixel ratio of 1 gives one pixel per point, the scale at which
        // `visibleGlyphPixels` is counted.
        const QImage icon = menu.trayIcon()->icon().pixmap(QSize(StatusIcon::size, StatusIcon::size), 1.0).toImage();
        for (const QRgb panel : testing::panels) {
            const auto seen = testing::standout(testing::onPanel(icon, panel), panel);
            // A glyph in the text colour alone couldn't pass for every pair: text 0x777777 on the
            // panel 0x808080 reaches only about 1.13:1, and black on black 1:1, where 3:1 is
            // needed. Some part of the icon has to contrast by other means; on that grey panel
            // white gives about 3.9:1 and black about 5.3:1.
            EXPECT_GE(seen.visible, testing::visibleGlyphPixels)
                << "text " << text.name().toStdString() << ", panel " << QColor(panel).name().toStdString() << ": "
                << seen.differing << " pixels differ, the best at " << seen.best << ":1";
        }
    }
    QApplication::setPalette(desktop);
}

}  // namespace
}  // namespace parlo
