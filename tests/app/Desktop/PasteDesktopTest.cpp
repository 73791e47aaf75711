// Pasting into another program's window on a real X server, through the real clipboard and XTEST.
#include <QProcess>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Input/Paster.h"
#include "tests/app/Desktop/DesktopTest.h"
#include "tests/app/Desktop/TextTarget.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using testing::TextTarget;
using testing::waitFor;

// The clipboard as another client sees it (xclip asks this process, which must keep serving events).
QString clipboardSeenByOthers() {
    QProcess xclip;
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    if (!waitFor([&] { return xclip.state() == QProcess::NotRunning; })) return "<xclip did not finish>";
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// Makes the keyboard group with this index the active one (0: the first layout).
void lockGroup(unsigned group) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    XCloseDisplay(display);
}

class FailingClipboard final : public ClipboardWriter {
public:
    bool setText(const QString&) override { return false; }
    int timesRead() const override { return 0; }
};

class PasteDesktopTest : public testing::DesktopTest {
protected:
    void TearDown() override {
        if (::testing::Test::IsSkipped()) return;
        run("setxkbmap -layout us");
        lockGroup(0);
    }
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
            EXPECT_EQ(clipboardSeenByOthers(), expected);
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
    QTimer::singleShot(400, [this] { run("xdotool keyup shift"); });
    EXPECT_TRUE(pasteAndWait(*paster, "waited"));
    EXPECT_TRUE(target.waitForText("waited")) << target.text().toStdString();
}

}  // namespace
}  // namespace parlo
