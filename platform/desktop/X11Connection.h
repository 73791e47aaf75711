#pragma once

#include <memory>
#include <string>

// Xlib's display type, kept out of every header but this one.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's name

namespace platform::desktop {

// One client connection to an X server, closed with the object. Each user of the desktop layer opens its
// own, so that reading one connection's events never steals another's.
class X11Connection {
public:
    // Connects to `name`, or to $DISPLAY when it is empty. Nothing when there is no such server; `why` then
    // says so (a Wayland session without an X display among the reasons).
    static std::unique_ptr<X11Connection> open(std::string& why, const std::string& name = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // The connection's socket, for waiting on events in an event loop.
    int fd() const;
    // The major opcode of an extension when the server has it.
    bool hasExtension(const char* name, int* majorOpcode = nullptr) const;
    // XInputExtension at version 2.0 or later (this client announces 2.2).
    bool hasXInput2(int* majorOpcode = nullptr) const;

private:
    explicit X11Connection(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
};

// True when the desktop session is Wayland (XDG_SESSION_TYPE or WAYLAND_DISPLAY say so). Under Wayland an
// X server, when there is one, sees only X clients' keys and windows.
bool waylandSession();

}  // namespace platform::desktop
