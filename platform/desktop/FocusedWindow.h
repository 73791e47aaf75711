#pragma once

#include <string>

#include "platform/desktop/X11Connection.h"

namespace platform::desktop {

// A window's WM_CLASS: the instance and class names its program gave it ("xterm", "XTerm").
struct WindowClass {
    std::string instance;
    std::string name;
    bool empty() const { return instance.empty() && name.empty(); }
};

// The class of the window the keyboard types into: the window manager's active window (_NET_ACTIVE_WINDOW)
// when it names one, else the input focus, or the nearest of its ancestors that has a WM_CLASS (toolkits
// focus inner windows). Empty when there is none: no focus, focus that follows the pointer, a window that
// went away meanwhile.
WindowClass focusedWindowClass(const X11Connection& connection);

}  // namespace platform::desktop
