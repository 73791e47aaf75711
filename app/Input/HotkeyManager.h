#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/RawKeyListener.h"

namespace parlo {

// Watches the right Alt key system-wide and reports each press and each release once, on the Qt main
// thread, in the order they happened. Where right Alt is AltGr, typing a character with it is a chord (another
// key goes down while it is held): that is reported once per press, between the press and the release, so
// the owner can tell it from a hold for dictation. Listen-only: the keys still reach the focused application.
class HotkeyManager {
public:
    using SourceFactory = std::function<std::unique_ptr<platform::desktop::KeyEventSource>(std::string& why)>;

    // `factory` makes the key's event source when `start()` runs; by default the right Alt key's raw
    // events on the X display.
    explicit HotkeyManager(SourceFactory factory = systemSource());
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Read each time an edge is delivered, so a callback replaced before delivery is the one called.
    std::function<void()> onPress;
    std::function<void()> onRelease;
    // Another key went down while right Alt is held.
    std::function<void()> onChord;

    // Starts listening; called once per run. When the key cannot be listened to, logs why and stays
    // silent for the rest of the run.
    void start();
    bool isListening() const { return source_ != nullptr; }

    static SourceFactory systemSource();

private:
    void readEvents();
    void handle(platform::desktop::KeyEvent event);
    void deliver(const std::function<void()> HotkeyManager::*callback);

    SourceFactory factory_;
    std::unique_ptr<platform::desktop::KeyEventSource> source_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool isPressed_ = false;
    bool chordReported_ = false;  // during the present press
    // Receiver of the queued deliveries: those still pending when the manager goes are dropped with it.
    QObject delivery_;
};

}  // namespace parlo
