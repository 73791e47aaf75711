#include "app/Input/Paster.h"

#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <array>

#include "app/Log.h"

namespace parlo {
namespace {

using platform::desktop::PasteShortcut;
using platform::desktop::shortcutName;

// Terminals that paste the clipboard with Ctrl+Shift+V, by their WM_CLASS instance or class name.
// clang-format off
constexpr std::array ctrlShiftVTerminals = {
    "gnome-terminal", "gnome-terminal-server", "konsole", "yakuake", "xfce4-terminal", "kitty", "alacritty",
    "tilix", "terminix", "terminator", "lxterminal", "sakura", "mate-terminal", "qterminal", "terminology",
    "guake", "tilda", "org.wezfurlong.wezterm", "wezterm", "foot", "footclient", "kgx", "org.gnome.console",
    "ptyxis", "org.gnome.ptyxis", "roxterm", "termite", "deepin-terminal", "cool-retro-term",
    "com.mitchellh.ghostty",
};
// clang-format on
// Terminals that paste the primary selection with Shift+Insert.
constexpr std::array shiftInsertTerminals = {
    "xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode", "st", "st-256color", "eterm", "aterm", "mrxvt",
};

template <std::size_t N>
bool named(const platform::desktop::WindowClass& window, const std::array<const char*, N>& names) {
    const QString instance = QString::fromStdString(window.instance);
    const QString name = QString::fromStdString(window.name);
    return std::any_of(names.begin(), names.end(), [&](const char* known) {
        return instance.compare(QLatin1String(known), Qt::CaseInsensitive) == 0 ||
               name.compare(QLatin1String(known), Qt::CaseInsensitive) == 0;
    });
}

}  // namespace

PasteShortcut pasteShortcutFor(const platform::desktop::WindowClass& window) {
    if (named(window, shiftInsertTerminals)) return PasteShortcut::shiftInsert;
    if (named(window, ctrlShiftVTerminals)) return PasteShortcut::ctrlShiftV;
    return PasteShortcut::ctrlV;
}

Paster::Paster(std::unique_ptr<ClipboardWriter> clipboard, std::unique_ptr<platform::desktop::PasteKeystroke> keystroke)
    : clipboard_(std::move(clipboard)), keystroke_(std::move(keystroke)) {}

std::unique_ptr<Paster> Paster::system() {
    std::string why;
    auto keystroke = platform::desktop::XTestPasteKeystroke::create(why);
    if (!keystroke) Log::paste().error("cannot type the paste keystroke: " + why);
    return std::make_unique<Paster>(std::make_unique<SystemClipboard>(), std::move(keystroke));
}

void Paster::paste(const std::string& text, Completion done) {
    queue_.push_back({QString::fromStdString(text), std::move(done)});
    if (!busy_) startNext();
}

void Paster::startNext() {
    if (queue_.empty()) return;
    busy_ = true;
    const bool written = clipboard_->setText(queue_.front().text);
    Log::paste().info(format("clipboard write %s, %lld chars", written ? "ok" : "FAILED",
                             static_cast<long long>(perceivedLength(queue_.front().text))));
    if (!written) {
        finish({false, "could not put the text on the clipboard"});
        return;
    }
    QTimer::singleShot(keystrokeDelay, &timers_, [this] { sendWhenModifiersUp(false); });
}

void Paster::sendWhenModifiersUp(bool waiting) {
    if (!keystroke_) {
        finish({false, "cannot type the paste keystroke on this desktop; the text is on the clipboard"});
        return;
    }
    // A keystroke sent while the user holds Alt or Shift would arrive as Ctrl+Alt+V or Ctrl+Shift+V; the
    // user's keys are theirs, so we wait rather than release them. They may be holding the hotkey for the
    // next take: giving up would lose this text, as the next one replaces it on the clipboard.
    if (keystroke_->modifiersDown()) {
        if (!waiting) Log::paste().info("paste keystroke waits until no modifier key is held");
        QTimer::singleShot(modifierPollInterval, &timers_, [this] { sendWhenModifiersUp(true); });
        return;
    }
    const platform::desktop::WindowClass window = keystroke_->focusedWindowClass();
    const PasteShortcut shortcut = pasteShortcutFor(window);
    if (shortcut == PasteShortcut::shiftInsert && !clipboard_->setPrimaryText(queue_.front().text)) {
        Log::paste().error("primary selection write FAILED");
        finish({false, "could not put the text in the primary selection; it is on the clipboard"});
        return;
    }
    const int readsBefore = clipboard_->timesRead();
    std::string why;
    if (!keystroke_->send(shortcut, why)) {
        Log::paste().error(format("%s not sent: %s", shortcutName(shortcut), why.c_str()));
        finish({false, why + "; the text is on the clipboard"});
        return;
    }
    const std::string& windowName = window.name.empty() ? window.instance : window.name;
    Log::paste().info(windowName.empty() ? format("%s dispatched", shortcutName(shortcut))
                                         : format("%s dispatched to %s", shortcutName(shortcut), windowName.c_str()));
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (job.done) job.done({true, {}});
    // The application reads the clipboard when it handles the keystroke, some time after we sent it:
    // writing the next text before that would paste the next text twice.
    startNextOnceRead(readsBefore, std::chrono::steady_clock::now() + readWait);
}

void Paster::startNextOnceRead(int readsBefore, std::chrono::steady_clock::time_point deadline) {
    if (clipboard_->timesRead() == readsBefore && std::chrono::steady_clock::now() < deadline) {
        QTimer::singleShot(pollInterval, &timers_,
                           [this, readsBefore, deadline] { startNextOnceRead(readsBefore, deadline); });
        return;
    }
    busy_ = false;
    startNext();
}

void Paster::finish(const PasteOutcome& outcome) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = false;
    if (job.done) job.done(outcome);
    if (!busy_) startNext();  // the completion may itself have pasted, and started that job
}

qsizetype perceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

}  // namespace parlo
