#include "platform/desktop/PasteKeystroke.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform::desktop {
namespace {

// The keycode whose first level in the keyboard's first group is `keysym`, or 0. Read from a fresh copy of
// the keyboard map, since the layout may have changed since the last keystroke.
int keycodeInFirstGroup(Display* display, KeySym keysym) {
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr) return 0;
    int found = 0;
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
        if (XkbKeyNumGroups(keyboard, code) > 0 && XkbKeySymEntry(keyboard, code, 0, 0) == keysym) found = code;
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

}  // namespace

std::unique_ptr<XTestPasteKeystroke> XTestPasteKeystroke::create(std::string& why, const std::string& displayName) {
    auto connection = X11Connection::open(why, displayName);
    if (!connection) return nullptr;
    if (!connection->hasExtension("XTEST")) {
        why = "the X server has no XTEST extension";
        return nullptr;
    }
    return std::unique_ptr<XTestPasteKeystroke>(new XTestPasteKeystroke(std::move(connection)));
}

bool XTestPasteKeystroke::modifiersDown() {
    Display* display = connection_->display();
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    if (modifiers == nullptr) return false;
    bool down = false;
    for (int i = 0; i < 8 * modifiers->max_keypermod && !down; ++i) {
        const unsigned code = modifiers->modifiermap[i];
        down = code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    }
    XFreeModifiermap(modifiers);
    return down;
}

bool XTestPasteKeystroke::send(std::string& why) {
    Display* display = connection_->display();
    const int control = keycodeInFirstGroup(display, XK_Control_L);
    const int v = keycodeInFirstGroup(display, XK_v);
    if (control == 0 || v == 0) {
        why = control == 0 ? "the keyboard map has no Control_L key" : "the keyboard map has no V key";
        return false;
    }
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    return true;
}

}  // namespace platform::desktop
