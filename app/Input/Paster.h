#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "app/Input/Clipboard.h"
#include "platform/desktop/PasteKeystroke.h"

namespace parlo {

struct PasteOutcome {
    bool pasted = false;
    std::string error;  // why not, when not
};

// What the dictation flow needs of a paster.
class Pasting {
public:
    using Completion = std::function<void(const PasteOutcome&)>;
    virtual ~Pasting() = default;
    virtual void paste(const std::string& text, Completion done = {}) = 0;
};

// Delivers text to the focused application: puts it on the clipboard and, a moment later, types the paste
// keystroke (pasteShortcutFor the focused window) once the user holds no modifier key, however long that
// takes. Pastes run one after another: the next text goes on the clipboard only once the application has
// read the previous one after its keystroke (or a while has passed without it), so each keystroke pastes its
// own text. Main thread only; never blocks it.
class Paster final : public Pasting {
public:
    static constexpr std::chrono::milliseconds keystrokeDelay{120};
    // How often a keystroke held back by modifier keys looks again: a wait may last as long as a take, and
    // 50 ms after the user lets go passes unnoticed.
    static constexpr std::chrono::milliseconds modifierPollInterval{50};
    // How often the wait for the application to read the text looks.
    static constexpr std::chrono::milliseconds pollInterval{10};
    // How long the next paste waits for the focused application to read the text after the keystroke;
    // one that ignores the keystroke never does.
    static constexpr std::chrono::milliseconds readWait{1000};

    // `keystroke` may be null (no X display, no XTEST): pastes then fail after the clipboard write.
    Paster(std::unique_ptr<ClipboardWriter> clipboard, std::unique_ptr<platform::desktop::PasteKeystroke> keystroke);
    // The desktop's clipboard and XTEST keystroke.
    static std::unique_ptr<Paster> system();

    // Queues `text` (UTF-8) and returns at once; `done` is called on the main thread when it has been
    // pasted or has failed. A failed clipboard write sends no keystroke: it would paste what the clipboard
    // held before.
    void paste(const std::string& text, Completion done = {}) override;

private:
    struct Job {
        QString text;
        Completion done;
    };
    void startNext();
    void sendWhenModifiersUp(bool waiting);
    void finish(const PasteOutcome& outcome);
    void startNextOnceRead(int readsBefore, std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<ClipboardWriter> clipboard_;
    std::unique_ptr<platform::desktop::PasteKeystroke> keystroke_;
    std::deque<Job> queue_;
    bool busy_ = false;
    QObject timers_;  // owns the pending timers: they die with the paster
};

// The keystroke that pastes the clipboard into a window of this class: Ctrl+V, but in the terminals we know
// Ctrl+Shift+V, or Shift+Insert, which pastes the primary selection (the paster then offers the text there
// too). Class and instance names count alike, whatever their case.
platform::desktop::PasteShortcut pasteShortcutFor(const platform::desktop::WindowClass& window);

// The number of user-perceived characters (grapheme clusters) in `text`.
qsizetype perceivedLength(const QString& text);

}  // namespace parlo
