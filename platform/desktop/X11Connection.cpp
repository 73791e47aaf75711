/*
 * Opens one Xlib connection per object and answers questions about the server behind it. The
 * private constructor takes a display that XOpenDisplay has already opened, so an object always
 * holds a live connection, which its destructor closes. Failures to connect come back as a null
 * pointer with the reason in a string, not as exceptions.
 */
#include "platform/desktop/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <mutex>

namespace platform::desktop {

std::unique_ptr<X11Connection> X11Connection::open(std::string& why, const std::string& name) {
    // Xlib is used from the main thread and from test threads; its global state must know.
    static std::once_flag threads;
    // XInitThreads has to run before other Xlib calls in the process, hence ahead of XOpenDisplay.
    std::call_once(threads, [] { XInitThreads(); });
    const char* wanted = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    // A DISPLAY that is set but empty counts as unset.
    if (wanted == nullptr || *wanted == '\0') {
        why = waylandSession() ? "this is a Wayland session without an X display" : "no X display is set (DISPLAY)";
        return nullptr;
    }
    Display* display = XOpenDisplay(wanted);
    if (display == nullptr) {
        why = std::string("cannot connect to the X display ") + wanted;
        return nullptr;
    }
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

int X11Connection::fd() const { return ConnectionNumber(display_); }

bool X11Connection::hasExtension(const char* name, int* majorOpcode) const {
    int opcode = 0, event = 0, error = 0;
    const bool present = XQueryExtension(display_, name, &opcode, &event, &error);
    if (majorOpcode) *majorOpcode = opcode;
    return present;
}

bool X11Connection::hasXInput2(int* majorOpcode) const {
    if (!hasExtension("XInputExtension", majorOpcode)) return false;
    // XIQueryVersion takes the client's version here and overwrites it with the server's, so the
    // test on major reads the server's answer.
    int major = 2, minor = 2;
    return XIQueryVersion(display_, &major, &minor) == Success && major >= 2;
}

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string(type) == "wayland") || (wayland && *wayland);
}

}  // namespace platform::desktop
