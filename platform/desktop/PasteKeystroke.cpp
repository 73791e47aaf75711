#include "platform/desktop/PasteKeystroke.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace platform::desktop {
namespace {

// The keys of a shortcut, modifiers first.
std::vector<KeySym> keysOf(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::ctrlV: return {XK_Control_L, XK_v};
        case PasteShortcut::ctrlShiftV: return {XK_Control_L, XK_Shift_L, XK_v};
        case PasteShortcut::shiftInsert: return {XK_Shift_L, XK_Insert};
    }
    return {};
}

// The keycode whose first level in the keyboard's first group is `keysym`, or 0.
int keycodeInFirstGroup(XkbDescPtr keyboard, KeySym keysym) {
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        if (XkbKeyNumGroups(keyboard, code) > 0 && XkbKeySymEntry(keyboard, code, 0, 0) == keysym) return code;
    }
    return 0;
}

}  // namespace

const char* shortcutName(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::ctrlV: return "Ctrl+V";
        case PasteShortcut::ctrlShiftV: return "Ctrl+Shift+V";
        case PasteShortcut::shiftInsert: return "Shift+Insert";
    }
    return "?";
}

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
    // The modifiers of the keys held down now (locked ones such as Caps Lock count only while their key is
    // held): one round trip, as waits ask this again and again.
    XkbStateRec state{};
    if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) != Success) return false;
    return state.base_mods != 0;
}

WindowClass XTestPasteKeystroke::focusedWindowClass() { return desktop::focusedWindowClass(*connection_); }

bool XTestPasteKeystroke::send(PasteShortcut shortcut, std::string& why) {
    Display* display = connection_->display();
    // A fresh copy of the keyboard map, since the layout may have changed since the last keystroke.
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr) {
        why = "cannot read the keyboard map";
        return false;
    }
    const std::vector<KeySym> keys = keysOf(shortcut);
    std::vector<int> codes;
    for (KeySym keysym : keys) {
        const int code = keycodeInFirstGroup(keyboard, keysym);
        if (code == 0) {
            why = std::string("the keyboard map has no ") + XKeysymToString(keysym) + " key";
            break;
        }
        codes.push_back(code);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    if (codes.size() != keys.size()) return false;
    for (int code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        XTestFakeKeyEvent(display, *code, False, CurrentTime);
    }
    XSync(display, False);
    return true;
}

}  // namespace platform::desktop
