/*
 * Runs Paster against a fake clipboard and a fake keystroke sender and checks the order, timing
 * and outcome of its pastes. Both fakes write into the fixture's one Journal, as do the
 * completions from record(), so a test can compare the whole sequence at once. paster() builds the
 * object under test, paste() hands it a job, and settled() runs the event loop until enough
 * completions are in. The journal's read count plays the focused application taking the text,
 * which is what lets the next job start early.
 */
#include "app/Input/Paster.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using Clock = std::chrono::steady_clock;
using platform::desktop::PasteShortcut;
using platform::desktop::WindowClass;
using testing::AppLogCapture;
using testing::qtApplication;
using testing::waitFor;

// What happened, in order: "write <text>", "select <text>" (the primary selection), "keystroke" and
// "done <ok|failed>".
struct Journal {
    std::vector<std::string> entries;
    std::vector<Clock::time_point> writes;
    std::vector<Clock::time_point> keystrokes;
    std::vector<PasteShortcut> shortcuts;  // of the keystrokes
    // The paster sees this through timesRead(), so a test acts as the reading application by
    // raising it.
    int reads = 0;                         // of the clipboard's text
    bool readOnKeystroke = true;           // the focused application pastes at once
};

class RecordingClipboard final : public ClipboardWriter {
public:
    // The two flags decide what the writes return. An attempt is journalled either way, so a
    // failed write still has its entry.
    RecordingClipboard(Journal& journal, bool works, bool primaryWorks = true)
        : journal_(journal), works_(works), primaryWorks_(primaryWorks) {}
    bool setText(const QString& text) override {
        journal_.entries.push_back("write " + text.toStdString());
        journal_.writes.push_back(Clock::now());
        return works_;
    }
    bool setPrimaryText(const QString& text) override {
        journal_.entries.push_back("select " + text.toStdString());
        return primaryWorks_;
    }
    int timesRead() const override { return journal_.reads; }

private:
    Journal& journal_;
    bool works_;
    bool primaryWorks_;
};

class RecordingKeystroke final : public platform::desktop::PasteKeystroke {
public:
    explicit RecordingKeystroke(Journal& journal) : journal_(journal) {}
    // The default of `modifiersHeldUntil` is the clock's epoch, so no modifier is held unless a
    // test sets a later time.
    bool modifiersDown() override { return Clock::now() < modifiersHeldUntil; }
    WindowClass focusedWindowClass() override { return window; }
    bool send(PasteShortcut shortcut, std::string&) override {
        // The modifiers are checked at the moment of sending, so a keystroke sent too early gets a
        // different entry and fails the comparison of the journal.
        journal_.entries.push_back(modifiersDown() ? "keystroke with modifiers" : "keystroke");
        journal_.keystrokes.push_back(Clock::now());
        journal_.shortcuts.push_back(shortcut);
        // Counted before send() returns, as if the application had read the text at once. With
        // `readOnKeystroke` off, the count stays put until the test raises it.
        if (journal_.readOnKeystroke) ++journal_.reads;
        return true;
    }
    Clock::time_point modifiersHeldUntil{};
    WindowClass window;

private:
    Journal& journal_;
};

class PasterTest : public ::testing::Test {
protected:
    void SetUp() override { qtApplication(); }

    // Each call replaces the previous paster and points `keystroke_` at the new sender, which the
    // paster owns. `keystroke_` is null before the first call, and settings made on an earlier
    // sender don't carry over.
    Paster& paster(bool clipboardWorks = true, bool primaryWorks = true) {
        auto keystroke = std::make_unique<RecordingKeystroke>(journal);
        keystroke_ = keystroke.get();
        paster_ = std::make_unique<Paster>(std::make_unique<RecordingClipboard>(journal, clipboardWorks, primaryWorks),
                                           std::move(keystroke));
        return *paster_;
    }
    // Adds to `errors` for successes too, so it has one entry for each completion recorded here,
    // in the order they ran.
    Paster::Completion record() {
        return [this](const PasteOutcome& outcome) {
            journal.entries.push_back(outcome.pasted ? "done ok" : "done failed");
            errors.push_back(outcome.error);
        };
    }
    // Counts entries that begin with "done", so a test's own "done first" counts as a completion,
    // while a completion that journals nothing does not.
    bool settled(std::size_t jobs) {
        return waitFor([&] {
            std::size_t done = 0;
            for (const auto& entry : journal.entries) done += entry.starts_with("done");
            return done >= jobs;
        });
    }

    // Declared before `paster_` and so destroyed after it: the fakes that the paster owns hold
    // references to this journal.
    Journal journal;
    std::vector<std::string> errors;
    RecordingKeystroke* keystroke_ = nullptr;
    std::unique_ptr<Paster> paster_;
};

TEST_F(PasterTest, WritesTheClipboardThenTypesCtrlVAMomentLaterAndLogsNoText) {
    AppLogCapture log;
    paster().paste("Привет, мир", record());
    EXPECT_EQ(journal.entries, std::vector<std::string>{"write Привет, мир"});  // the write happens at once
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write Привет, мир", "keystroke", "done ok"}));
    EXPECT_GE(journal.keystrokes.at(0) - journal.writes.at(0), Paster::keystrokeDelay);
    // The length is in characters, not bytes: "Привет, мир" is 11 characters but 20 bytes in
    // UTF-8.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"paste: clipboard write ok, 11 chars", "paste: Ctrl+V dispatched"}));
}

TEST_F(PasterTest, AFailedClipboardWriteSendsNoKeystroke) {
    AppLogCapture log;
    paster(false).paste("secret", record());
    ASSERT_TRUE(settled(1));
    // Twice the usual delay, so a keystroke scheduled in spite of the failed write would be in the
    // journal by now.
    QTest::qWait(2 * Paster::keystrokeDelay.count());
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write secret", "done failed"}));
    EXPECT_FALSE(errors.front().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"paste: clipboard write FAILED, 6 chars"});
}

TEST_F(PasterTest, QuickPastesRunOneAfterAnotherSoEachKeystrokePastesItsOwnText) {
    auto& p = paster();
    p.paste("one", record());
    p.paste("two", record());
    p.paste("three", record());
    ASSERT_TRUE(settled(3));
    // If the jobs overlapped, "write two" would come before the first keystroke, and that
    // keystroke would paste the wrong text.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write one", "keystroke", "done ok", "write two", "keystroke",
                                                         "done ok", "write three", "keystroke", "done ok"}));
}

TEST_F(PasterTest, TheNextTextWaitsUntilTheApplicationHasReadThePreviousOne) {
    auto& p = paster();
    // From here a keystroke no longer counts as a read, so the second text is held until the timer
    // below raises the count.
    journal.readOnKeystroke = false;
    Clock::time_point readAt;
    p.paste("one", [&](const PasteOutcome&) {
        // The 300 ms must end before Paster::readWait runs out for the read to be what releases
        // "two". This completion journals nothing, so the one "done ok" expected below, and the
        // one settled(1) waits for, belongs to "two".
        QTimer::singleShot(300, [&] {
            readAt = Clock::now();
            ++journal.reads;
        });
    });
    p.paste("two", record());
    ASSERT_TRUE(settled(1));
    EXPECT_GE(journal.writes.at(1), readAt);
    EXPECT_EQ(journal.entries,
              (std::vector<std::string>{"write one", "keystroke", "write two", "keystroke", "done ok"}));
}

TEST_F(PasterTest, TextThatIsNeverReadHoldsTheNextPasteOnlyAWhile) {
    auto& p = paster();
    journal.readOnKeystroke = false;
    p.paste("ignored", record());
    p.paste("next", record());
    ASSERT_TRUE(settled(2));
    // No read is ever counted, so it is the time limit, measured here from the first keystroke,
    // that releases the second write. The unread paste is still reported as "done ok", and before
    // the wait rather than after it.
    EXPECT_GE(journal.writes.at(1) - journal.keystrokes.at(0), Paster::readWait);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write ignored", "keystroke", "done ok", "write next",
                                                         "keystroke", "done ok"}));
}

TEST_F(PasterTest, APasteFromACompletionRunsAfterItOnce) {
    auto& p = paster();
    // The completion calls back into the same paster, so paste() has to accept a new job while it
    // is still reporting the last one.
    p.paste("first", [&](const PasteOutcome&) {
        journal.entries.push_back("done first");
        p.paste("second", record());
    });
    ASSERT_TRUE(settled(2));
    // settled(2) returns as soon as the second completion is in; the extra time lets a repeated
    // run of that job show up.
    QTest::qWait(2 * Paster::keystrokeDelay.count());
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write first", "keystroke", "done first", "write second",
                                                         "keystroke", "done ok"}));
}

TEST_F(PasterTest, TheKeystrokeWaitsAsLongAsModifiersAreHeldAndTheNextTextWaitsBehindIt) {
    AppLogCapture log;
    auto& p = paster();
    // The user holds the hotkey for the next take: seconds, longer than any limit a wait might give itself.
    keystroke_->modifiersHeldUntil = Clock::now() + std::chrono::milliseconds(2500);
    p.paste("held", record());
    p.paste("next", record());
    ASSERT_TRUE(settled(2));
    EXPECT_EQ(journal.entries,
              (std::vector<std::string>{"write held", "keystroke", "done ok", "write next", "keystroke", "done ok"}));
    EXPECT_GE(journal.keystrokes.at(0), keystroke_->modifiersHeldUntil);
    // The first write is logged ahead of the waiting line: only the keystroke is held back, not
    // the clipboard. The waiting line comes once for the whole 2.5 seconds, and the second job,
    // which finds no modifier held, has none.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"paste: clipboard write ok, 4 chars",
                                                     "paste: paste keystroke waits until no modifier key is held",
                                                     "paste: Ctrl+V dispatched", "paste: clipboard write ok, 4 chars",
                                                     "paste: Ctrl+V dispatched"}));
}

TEST_F(PasterTest, TheFocusedWindowsClassChoosesTheKeystrokeAndOnlyShiftInsertTakesThePrimarySelection) {
    struct Case {
        WindowClass window;
        PasteShortcut shortcut;
    };
    // One half of a window's class is enough to match when the other is empty, as with "XTERM",
    // which also shows that case doesn't matter. A class that matches no terminal, or an empty
    // one, falls back to Ctrl+V.
    const Case cases[] = {
        {{"xterm", "XTerm"}, PasteShortcut::shiftInsert},
        {{"xterm", "UXTerm"}, PasteShortcut::shiftInsert},
        {{"urxvt", "URxvt"}, PasteShortcut::shiftInsert},
        {{"st-256color", "St"}, PasteShortcut::shiftInsert},
        {{"XTERM", ""}, PasteShortcut::shiftInsert},
        {{"gnome-terminal-server", "Gnome-terminal"}, PasteShortcut::ctrlShiftV},
        {{"konsole", "konsole"}, PasteShortcut::ctrlShiftV},
        {{"Alacritty", "Alacritty"}, PasteShortcut::ctrlShiftV},
        {{"lxterminal", "Lxterminal"}, PasteShortcut::ctrlShiftV},
        {{"", "org.wezfurlong.wezterm"}, PasteShortcut::ctrlShiftV},
        {{"parlo-test-text-target", "Parlo-test-text-target"}, PasteShortcut::ctrlV},
        {{"Navigator", "firefox-esr"}, PasteShortcut::ctrlV},
        {{"stalonetray", "stalonetray"}, PasteShortcut::ctrlV},  // names are whole, not prefixes
        {{"", ""}, PasteShortcut::ctrlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.instance + " / " + c.window.name);
        // The previous case's paster still exists here and its fakes refer to this object, so the
        // journal is cleared in place. The read count returns to 0 before the new paster is built.
        journal = {};
        auto& p = paster();
        keystroke_->window = c.window;
        p.paste("text", record());
        ASSERT_TRUE(settled(1));
        EXPECT_EQ(journal.shortcuts, std::vector<PasteShortcut>{c.shortcut});
        const bool selects = c.shortcut == PasteShortcut::shiftInsert;
        // In xterm, Shift+Insert pastes the primary selection rather than the clipboard, so the
        // text has to be there before the key is sent. The clipboard is written in both sequences.
        const std::vector<std::string> selecting = {"write text", "select text", "keystroke", "done ok"};
        const std::vector<std::string> notSelecting = {"write text", "keystroke", "done ok"};
        EXPECT_EQ(journal.entries, selects ? selecting : notSelecting);
    }
}

TEST_F(PasterTest, APrimarySelectionThatDoesNotTakeTheTextSendsNoShiftInsert) {
    AppLogCapture log;
    // The clipboard takes the text and only the primary selection refuses it. Shift+Insert would
    // then paste whatever was selected before, so the job has to fail without a keystroke.
    auto& p = paster(true, false);
    keystroke_->window = {"xterm", "XTerm"};
    p.paste("text", record());
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write text", "select text", "done failed"}));
    EXPECT_NE(errors.front().find("primary selection"), std::string::npos);
    EXPECT_EQ(log.lines().back(), "paste: primary selection write FAILED");
}

TEST_F(PasterTest, TheLogNamesTheKeystrokeAndTheWindowClass) {
    AppLogCapture log;
    auto& p = paster();
    keystroke_->window = {"lxterminal", "Lxterminal"};
    p.paste("text", record());
    ASSERT_TRUE(settled(1));
    // The log uses the class, "Lxterminal", and not the instance, "lxterminal". With the fake's
    // default empty class nothing follows "dispatched", as the first test expects.
    EXPECT_EQ(log.lines().back(), "paste: Ctrl+Shift+V dispatched to Lxterminal");
}

TEST_F(PasterTest, WithoutAKeystrokeTheTextStaysOnTheClipboard) {
    // Built by hand because paster() always supplies a sender. With a null one the write still
    // happens, so the user can paste the text themselves, and the error has to mention the
    // clipboard.
    Paster p(std::make_unique<RecordingClipboard>(journal, true), nullptr);
    p.paste("text", record());
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write text", "done failed"}));
    EXPECT_NE(errors.front().find("clipboard"), std::string::npos);
}

TEST(PerceivedLengthTest, CountsWhatTheUserSeesAsOneCharacter) {
    struct Case {
        const char* text;
        qsizetype length;
    };
    // Lengths are in grapheme clusters, not bytes or UTF-16 units. The family is three emoji held
    // together by two joiners, 18 bytes or 8 UTF-16 units, and counts as 1. The flag is a pair of
    // regional indicators counted once, so with "!" it makes 2. A carriage return and its line
    // feed also count once, which gives 3 for the last row.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"привет", 6},
        {"e\xCC\x81t\xC3\xA9", 3},                                                        // e + combining acute, t, é
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family (ZWJ sequence)
        {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA!", 2},                                         // a flag and "!"
        {"a\r\nb", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(perceivedLength(QString::fromUtf8(c.text)), c.length) << c.text;
}

}  // namespace
}  // namespace parlo
