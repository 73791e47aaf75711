/*
 * Turns raw XInput 2 key events into press and release of one chosen key, plus presses of other
 * keys. Creating a listener resolves the key's name to a keycode and then selects raw events on
 * the root window; after that, drain() translates what has arrived. The keycode is looked up once,
 * at creation.
 */
#include "platform/desktop/RawKeyListener.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

namespace platform::desktop {
namespace {

void selectRawKeys(Display* display, bool on) {
    // Left all zero when `on` is false, which replaces the client's earlier selection with an
    // empty one.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Waits until the server has handled the selection; False keeps events already queued.
    XSync(display, False);
}

}  // namespace

int keycodeOfKeyName(const X11Connection& connection, const std::string& keyName) {
    // With no parts asked for, this brings little more than the keycode range; the names are
    // fetched separately below.
    XkbDescPtr keyboard = XkbGetMap(connection.display(), 0, XkbUseCoreKbd);
    if (keyboard == nullptr) return 0;
    int found = 0;
    if (XkbGetNames(connection.display(), XkbKeyNamesMask, keyboard) == Success && keyboard->names &&
        keyboard->names->keys) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
            const char* name = keyboard->names->keys[code].name;
            // Key names fill up to four bytes and have no terminator when they use all four, as
            // "AE01" does; a shorter one such as "TAB" must end where keyName ends.
            if (std::strncmp(name, keyName.c_str(), XkbKeyNameLength) == 0 &&
                (keyName.size() >= XkbKeyNameLength || name[keyName.size()] == '\0')) {
                found = code;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

std::unique_ptr<RawKeyListener> RawKeyListener::create(std::string& why, const std::string& keyName,
                                                       const std::string& displayName) {
    auto connection = X11Connection::open(why, displayName);
    if (!connection) return nullptr;
    int opcode = 0;
    if (!connection->hasXInput2(&opcode)) {
        why = "the X server has no XInput 2 extension";
        return nullptr;
    }
    const int keycode = keycodeOfKeyName(*connection, keyName);
    if (keycode == 0) {
        why = "the keyboard has no key named " + keyName;
        return nullptr;
    }
    // Selected last, so a failed creation never asks for events.
    selectRawKeys(connection->display(), true);
    return std::unique_ptr<RawKeyListener>(new RawKeyListener(std::move(connection), opcode, keycode));
}

std::vector<KeyEvent> RawKeyListener::drain() {
    std::vector<KeyEvent> events;
    Display* display = connection_->display();
    // XPending reads whatever the socket holds; Xlib may also have queued events while answering a request,
    // which would leave the socket quiet, so the queue is emptied every time.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        // Event type numbers mean something only within their extension, so the opcode is checked
        // first. The data is fetched last, so skipping here leaves nothing to free.
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const bool pressed = cookie->evtype == XI_RawKeyPress;
            // Releases of other keys are dropped. With keycode_ 37, pressing 37, pressing and
            // releasing 54, then releasing 37 gives press, otherKeyPress, release.
            if (raw->detail == keycode_) events.push_back(pressed ? KeyEvent::press : KeyEvent::release);
            else if (pressed) events.push_back(KeyEvent::otherKeyPress);
        }
        // Frees the data of other event types too, as it was fetched before the type was looked
        // at.
        XFreeEventData(display, cookie);
    }
    return events;
}

// Selects and at once deselects on a temporary connection, reading no events; false means no
// connection or no XInput 2.
bool selectRawKeyEventsOnce(const std::string& displayName) {
    std::string why;
    auto connection = X11Connection::open(why, displayName);
    if (!connection || !connection->hasXInput2()) return false;
    selectRawKeys(connection->display(), true);
    selectRawKeys(connection->display(), false);
    return true;
}

}  // namespace platform::desktop
