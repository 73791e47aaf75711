#include "app/Input/Paster.h"

#include <QTextBoundaryFinder>
#include <QTimer>

#include "app/Log.h"

namespace parlo {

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
    QTimer::singleShot(keystrokeDelay, &timers_, [this] {
        sendWhenModifiersUp(std::chrono::steady_clock::now() + modifierWait);
    });
}

void Paster::sendWhenModifiersUp(std::chrono::steady_clock::time_point deadline) {
    if (!keystroke_) {
        finish({false, "cannot type Ctrl+V on this desktop; the text is on the clipboard"});
        return;
    }
    // A keystroke sent while the user holds Alt or Shift would arrive as Ctrl+Alt+V or Ctrl+Shift+V; the
    // user's keys are theirs, so we wait rather than release them.
    if (keystroke_->modifiersDown()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Log::paste().error("Ctrl+V not sent: modifier keys held");
            finish({false, "modifier keys were held; the text is on the clipboard"});
            return;
        }
        QTimer::singleShot(pollInterval, &timers_, [this, deadline] { sendWhenModifiersUp(deadline); });
        return;
    }
    const int readsBefore = clipboard_->timesRead();
    std::string why;
    if (!keystroke_->send(why)) {
        Log::paste().error("Ctrl+V not sent: " + why);
        finish({false, why + "; the text is on the clipboard"});
        return;
    }
    Log::paste().info("Ctrl+V dispatched");
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (job.done) job.done({true, {}});
    // The application reads the clipboard when it handles the keystroke, some time after we sent it:
    // writing the next text before that would paste the next text twice.
    startNextOnceRead(readsBefore, std::chrono::steady_clock::now() + readWait);
}

void Paster::startNextOnceRead(int readsBefore, std::chrono::steady_clock::time_point deadline) {
    if (clipboard_->timesRead() == readsBefore && std::chrono::steady_clock::now() < deadline) {
        QTimer::singleShot(pollInterval, &timers_, [this, readsBefore, deadline] {
            startNextOnceRead(readsBefore, deadline);
        });
        return;
    }
    busy_ = false;
    startNext();
}

void Paster::finish(PasteOutcome outcome) {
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
