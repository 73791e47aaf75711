#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/X11Connection.h"

namespace platform::desktop {

// What happened on the keyboard, as far as one watched key is concerned.
enum class KeyEvent {
    press,         // the watched key went down
    release,       // the watched key went up
    otherKeyPress  // some other key went down
};

// Events of one watched key, and presses of every other key, read from a file descriptor that becomes
// readable when some may have arrived. Listen-only: the keys still reach whatever application has the focus.
class KeyEventSource {
public:
    virtual ~KeyEventSource() = default;
    // Readable when events may be waiting.
    virtual int fd() const = 0;
    // Every event that has arrived, in order. Never blocks.
    virtual std::vector<KeyEvent> drain() = 0;
};

// Raw key events (XInput2) from every master keyboard, on a connection of its own. Raw events reach us
// whichever window has the focus and whatever other keys are held, and nothing is grabbed or swallowed.
class RawKeyListener final : public KeyEventSource {
public:
    // Listens to the key with the XKB key name `keyName` ("RALT" is the right Alt key; its keycode depends
    // on the keyboard map, 108 on a pc105 map). Nothing when there is no X display, no XInput 2 or no such
    // key; `why` then says which.
    static std::unique_ptr<RawKeyListener> create(std::string& why, const std::string& keyName = "RALT",
                                                  const std::string& displayName = {});
    int fd() const override { return connection_->fd(); }
    std::vector<KeyEvent> drain() override;
    int keycode() const { return keycode_; }

private:
    RawKeyListener(std::unique_ptr<X11Connection> connection, int opcode, int keycode)
        : connection_(std::move(connection)), opcode_(opcode), keycode_(keycode) {}
    std::unique_ptr<X11Connection> connection_;
    int opcode_;
    int keycode_;
};

// The keycode of the key with the XKB name `keyName` on the display's keyboard, or 0.
int keycodeOfKeyName(const X11Connection& connection, const std::string& keyName);

// Selects the raw key events on the root window once and drops the selection again: what the listener
// does, without keeping it. False when it cannot.
bool selectRawKeyEventsOnce(const std::string& displayName = {});

}  // namespace platform::desktop
