#include "app/Input/HotkeyManager.h"

#include <QMetaObject>

#include "app/Log.h"

namespace parlo {

HotkeyManager::HotkeyManager(SourceFactory factory) : factory_(std::move(factory)) {}

HotkeyManager::~HotkeyManager() {
    notifier_.reset();
    source_.reset();
}

HotkeyManager::SourceFactory HotkeyManager::systemSource() {
    return [](std::string& why) -> std::unique_ptr<platform::desktop::KeyEventSource> {
        return platform::desktop::RawKeyListener::create(why, "RALT");
    };
}

void HotkeyManager::start() {
    std::string why;
    auto source = factory_ ? factory_(why) : nullptr;
    if (!source) {
        Log::hotkey().error("failed to create key listener — " + (why.empty() ? std::string("no reason given") : why));
        return;
    }
    Log::hotkey().info("key listener created — listening for Right Alt");
    source_ = std::move(source);
    notifier_ = std::make_unique<QSocketNotifier>(source_->fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &delivery_, [this] { readEvents(); });
    // Events that arrived before the notifier existed do not make the socket readable again.
    readEvents();
}

void HotkeyManager::readEvents() {
    for (const auto event : source_->drain()) handle(event);
}

void HotkeyManager::handle(platform::desktop::KeyEvent event) {
    using platform::desktop::KeyEvent;
    switch (event) {
        case KeyEvent::press:
        case KeyEvent::release: {
            const bool pressed = event == KeyEvent::press;
            if (pressed == isPressed_) return;  // a repeat, or a release of a press we never saw
            isPressed_ = pressed;
            chordReported_ = false;
            deliver(pressed ? &HotkeyManager::onPress : &HotkeyManager::onRelease);
            return;
        }
        case KeyEvent::otherKeyPress:
            if (!isPressed_ || chordReported_) return;
            chordReported_ = true;
            deliver(&HotkeyManager::onChord);
            return;
    }
}

void HotkeyManager::deliver(const std::function<void()> HotkeyManager::*callback) {
    // Queued: the callback runs after the event reading has returned, in event order.
    QMetaObject::invokeMethod(
        &delivery_,
        [this, callback] {
            const auto call = this->*callback;  // a copy: it may replace itself
            if (call) call();
        },
        Qt::QueuedConnection);
}

}  // namespace parlo
