// Pasting into another program's window on a real X server, through the real clipboard and XTEST.
#include <QClipboard>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Input/Paster.h"
#include "tests/app/Desktop/DesktopTest.h"
#include "tests/app/Desktop/TerminalTarget.h"
#include "tests/app/Desktop/TextTarget.h"
#include "tests/app/QtTestApplication.h"

// Last: Xlib's macros (Bool, None, Status) would break the GoogleTest and Qt headers after them.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlo {
namespace {

using platform::desktop::PasteShortcut;
using testing::AppLogCapture;
using testing::TerminalTarget;
using testing::TextTarget;
using testing::waitFor;

// What a command prints. The event loop runs meanwhile: the command may ask this process for a selection.
QString outputOf(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    const bool finished = waitFor([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    if (!finished) return "<timed out>";
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A selection ("clipboard", "primary") as another client sees it.
QString selectionSeenByOthers(const char* selection = "clipboard") {
    return outputOf("xclip", {"-o", "-selection", selection});
}

// The visible window of a process, once it has one.
Window windowOf(qint64 pid) {
    const QString found = outputOf("xdotool", {"search", "--sync", "--onlyvisible", "--pid", QString::number(pid)});
    return found.section('\n', 0, 0).toULong();
}

// Makes the keyboard group with this index the active one (0: the first layout).
void lockGroup(unsigned group) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    XCloseDisplay(display);
}

// Names `window` as the window manager's active window (_NET_ACTIVE_WINDOW), or no window for 0.
void setActiveWindow(Window window) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (window == 0) {
        XDeleteProperty(display, DefaultRootWindow(display), active);
    } else {
        XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
    }
    XSync(display, False);
    XCloseDisplay(display);
}

// The first child of a window: the inner window a toolkit puts its content in.
Window firstChild(Window window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window child = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && count > 0) child = children[0];
    if (children) XFree(children);
    XCloseDisplay(display);
    return child;
}

// How a terminal runs the recording script.
QStringList xtermArguments() { return {"-e", "sh", "SCRIPT"}; }

class FailingClipboard final : public ClipboardWriter {
public:
    bool setText(const QString&) override { return false; }
    bool setPrimaryText(const QString&) override { return false; }
    int timesRead() const override { return 0; }
};

class PasteDesktopTest : public testing::DesktopTest {
protected:
    void TearDown() override {
        if (::testing::Test::IsSkipped()) return;
        run("setxkbmap -layout us");
        lockGroup(0);
        setActiveWindow(0);
    }
    static void focus(Window window) { run("timeout 30 xdotool windowfocus --sync " + std::to_string(window)); }
    // Pastes `text` and waits until the paster has finished with it; whether it pasted.
    static bool pasteAndWait(Paster& paster, const std::string& text) {
        std::optional<PasteOutcome> outcome;
        paster.paste(text, [&](const PasteOutcome& o) { outcome = o; });
        return waitFor([&] { return outcome.has_value(); }) && outcome->pasted;
    }
};

TEST_F(PasteDesktopTest, TheFocusedLineEditReceivesTheExactTextUnderEachLayout) {
    struct Layout {
        const char* setxkbmap;
        unsigned group;
    };
    const Layout layouts[] = {{"-layout us", 0}, {"-layout us,ru", 1}};
    const char* texts[] = {
        "Привет, как дела?",
        "dictated 🎙️ with 👍🏽 and 👨‍👩‍👧",
        "cafe\xCC\x81 ру\xCC\x81сский",  // combining accents
        "Tom & Jerry &amp; <b>",
    };
    auto paster = Paster::system();
    for (const auto& layout : layouts) {
        run(std::string("setxkbmap ") + layout.setxkbmap);
        lockGroup(layout.group);
        for (const char* text : texts) {
            SCOPED_TRACE(std::string(layout.setxkbmap) + ": " + text);
            TextTarget target;
            ASSERT_TRUE(target.waitUntilReady());
            ASSERT_TRUE(pasteAndWait(*paster, text));
            const QString expected = QString::fromUtf8(text);
            EXPECT_TRUE(target.waitForText(expected)) << target.text().toStdString();
            EXPECT_EQ(selectionSeenByOthers(), expected);
        }
    }
}

TEST_F(PasteDesktopTest, QuickPastesArriveBothAndInOrder) {
    auto paster = Paster::system();
    TextTarget target;
    ASSERT_TRUE(target.waitUntilReady());
    int done = 0;
    paster->paste("first ", [&](const PasteOutcome&) { ++done; });
    paster->paste("second", [&](const PasteOutcome&) { ++done; });
    ASSERT_TRUE(waitFor([&] { return done == 2; }));
    EXPECT_TRUE(target.waitForText("first second")) << target.text().toStdString();
}

TEST_F(PasteDesktopTest, AFailedClipboardWriteTypesNothing) {
    auto paster = Paster::system();
    TextTarget target;
    ASSERT_TRUE(target.waitUntilReady());
    SystemClipboard clipboard;
    ASSERT_TRUE(clipboard.setText("password"));  // what the clipboard held before
    std::string why;
    Paster failing(std::make_unique<FailingClipboard>(), platform::desktop::XTestPasteKeystroke::create(why));
    EXPECT_FALSE(pasteAndWait(failing, "dictated"));
    // A keystroke sent by the failed paste would have arrived before this one's.
    ASSERT_TRUE(pasteAndWait(*paster, "after"));
    EXPECT_TRUE(target.waitForText("after")) << target.text().toStdString();
}

TEST_F(PasteDesktopTest, HeldModifiersDelayTheKeystrokeUntilReleased) {
    std::string why;
    const auto keystroke = platform::desktop::XTestPasteKeystroke::create(why);
    ASSERT_TRUE(keystroke) << why;
    EXPECT_FALSE(keystroke->modifiersDown());
    run("xdotool keydown shift");
    EXPECT_TRUE(keystroke->modifiersDown());
    run("xdotool keyup shift keydown 108");
    EXPECT_TRUE(keystroke->modifiersDown());  // right Alt is a modifier too
    run("xdotool keyup 108");
    EXPECT_FALSE(keystroke->modifiersDown());

    auto paster = Paster::system();
    TextTarget target;
    ASSERT_TRUE(target.waitUntilReady());
    run("xdotool keydown shift");
    // Ctrl+Shift+V pastes nothing into a line edit: the text arrives only if the keystroke waited.
    QTimer::singleShot(400, [] { run("xdotool keyup shift"); });
    EXPECT_TRUE(pasteAndWait(*paster, "waited"));
    EXPECT_TRUE(target.waitForText("waited")) << target.text().toStdString();
}

TEST_F(PasteDesktopTest, PastesQueuedWhileAModifierIsHeldForSecondsArriveOnceEachInOrderAfterItsRelease) {
    struct Case {
        std::vector<std::string> texts;
        const char* expected;
    };
    const Case cases[] = {{{"waited"}, "waited"}, {{"first ", "second"}, "first second"}};
    auto paster = Paster::system();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TextTarget target;
        ASSERT_TRUE(target.waitUntilReady());
        // Right Alt, held for the next take while this one's text waits.
        run("xdotool keydown 108");
        bool released = false;
        QObject timers;
        QTimer::singleShot(2500, &timers, [&] {
            run("xdotool keyup 108");
            released = true;
        });
        std::vector<bool> pastedAfterRelease;
        for (const auto& text : c.texts) {
            paster->paste(text, [&](const PasteOutcome& o) { pastedAfterRelease.push_back(o.pasted && released); });
        }
        ASSERT_TRUE(waitFor([&] { return pastedAfterRelease.size() == c.texts.size(); }, std::chrono::seconds(30)));
        EXPECT_EQ(pastedAfterRelease, std::vector<bool>(c.texts.size(), true));
        EXPECT_TRUE(target.waitForText(c.expected)) << target.text().toStdString();
    }
}

// What a terminal hands the program inside when we paste: the text, exactly, never ^V. A text that lands
// with Shift+Insert went through the primary selection, which other pastes leave as the user had it.
TEST_F(PasteDesktopTest, TerminalsReceiveTheExactTextThroughTheirOwnPasteKeystroke) {
    struct Case {
        const char* program;
        QStringList arguments;
        PasteShortcut shortcut;
    };
    const Case cases[] = {
        {"xterm", xtermArguments(), PasteShortcut::shiftInsert},
        {"lxterminal", {"--no-remote", "-e", "sh SCRIPT"}, PasteShortcut::ctrlShiftV},
    };
    const std::string text = "Привет, терминал & <b> 👍🏽";
    const QString usersSelection = "the user's selection";
    auto paster = Paster::system();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        QGuiApplication::clipboard()->setText(usersSelection, QClipboard::Selection);
        TerminalTarget terminal(c.program, c.arguments);
        ASSERT_TRUE(terminal.waitUntilReady());
        focus(windowOf(terminal.pid()));
        AppLogCapture log;
        ASSERT_TRUE(pasteAndWait(*paster, text));
        EXPECT_TRUE(terminal.waitForBytes(QByteArray::fromStdString(text)))
            << terminal.received().toHex(' ').toStdString();
        EXPECT_FALSE(terminal.received().contains('\x16'));
        const std::string dispatched = std::string("paste: ") + shortcutName(c.shortcut) + " dispatched";
        EXPECT_EQ(log.lines().back().substr(0, dispatched.size()), dispatched);
        const bool selected = c.shortcut == PasteShortcut::shiftInsert;
        EXPECT_EQ(selectionSeenByOthers("primary").toStdString(), selected ? text : usersSelection.toStdString());
    }
}

// The next paste waits until the application has read the text, from whichever selection its keystroke
// pastes.
TEST_F(PasteDesktopTest, ReadsByOtherClientsCountFromEitherSelection) {
    for (const char* selection : {"clipboard", "primary"}) {
        SCOPED_TRACE(selection);
        SystemClipboard clipboard;
        ASSERT_TRUE(clipboard.setText("text"));
        ASSERT_TRUE(clipboard.setPrimaryText("text"));
        const int before = clipboard.timesRead();
        EXPECT_EQ(selectionSeenByOthers(selection), "text");
        EXPECT_GT(clipboard.timesRead(), before);
    }
}

TEST_F(PasteDesktopTest, TheKeystrokeGoesToTheActiveWindowElseTheFocusedOnesNearestAncestorWithAClass) {
    std::string why;
    const auto keystroke = platform::desktop::XTestPasteKeystroke::create(why);
    ASSERT_TRUE(keystroke) << why;
    TextTarget target;
    ASSERT_TRUE(target.waitUntilReady());
    const Window lineEdit = outputOf("xdotool", {"getwindowfocus"}).trimmed().toULong();
    TerminalTarget xterm("xterm", xtermArguments());
    ASSERT_TRUE(xterm.waitUntilReady());
    const Window insideXterm = firstChild(windowOf(xterm.pid()));
    ASSERT_NE(insideXterm, 0u);
    struct Case {
        const char* what;
        Window focused;
        Window active;  // 0: no window manager says
        const char* instance;
    };
    const Case cases[] = {
        {"the line edit focused", lineEdit, 0, "parlo-test-text-target"},
        {"inside xterm focused", insideXterm, 0, "xterm"},
        {"inside xterm focused, the line edit active", insideXterm, lineEdit, "parlo-test-text-target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        focus(c.focused);
        setActiveWindow(c.active);
        EXPECT_EQ(keystroke->focusedWindowClass().instance, c.instance);
    }
}

}  // namespace
}  // namespace parlo
