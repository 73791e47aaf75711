/*
 * Finds a window to start from, then climbs the window tree by parent until one yields a WM_CLASS.
 * Every question is a separate round trip, so windows may change or vanish between them; a failed
 * reply counts as no answer and moves the search on or ends it.
 */
#include "platform/desktop/FocusedWindow.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::desktop {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The reply to a request, or nothing. These requests are asked through XCB because it hands their errors
// back with the reply: Xlib's default handler ends the process when a window vanishes between two calls.
template <typename T, typename Cookie>
Reply<T> reply(xcb_connection_t* c, T* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
    // A failed request gives a null answer and an allocated error, which is ours to free.
    xcb_generic_error_t* error = nullptr;
    Reply<T> answer(read(c, cookie, &error));
    std::free(error);
    return answer;
}

xcb_window_t activeWindow(xcb_connection_t* c, xcb_window_t root) {
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    // The 1 asks for the atom only if it already exists; XCB_NONE then means that no client has
    // ever used the name.
    const auto atom = reply(c, xcb_intern_atom_reply, xcb_intern_atom(c, 1, std::strlen(name), name));
    if (!atom || atom->atom == XCB_NONE) return XCB_NONE;
    const auto property = reply(c, xcb_get_property_reply,
                                xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1));
    // A property of another type comes back without its value, so the length is checked before
    // four bytes are read as a window id.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) return XCB_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(property.get()));
}

xcb_window_t inputFocus(xcb_connection_t* c) {
    const auto focus = reply(c, xcb_get_input_focus_reply, xcb_get_input_focus(c));
    // The pointer root constant is no window id. A focus of None is already XCB_NONE and needs no
    // case of its own.
    if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return XCB_NONE;
    return focus->focus;
}

}  // namespace

WindowClass focusedWindowClass(const X11Connection& connection) {
    Display* display = connection.display();
    xcb_connection_t* c = XGetXCBConnection(display);
    const xcb_window_t root = DefaultRootWindow(display);
    xcb_window_t window = activeWindow(c, root);
    if (window == XCB_NONE) window = inputFocus(c);
    // The root's own class is not looked at: reaching it means no window on the way up had one.
    while (window != XCB_NONE && window != root) {
        xcb_icccm_get_wm_class_reply_t wmClass;
        xcb_generic_error_t* error = nullptr;
        if (xcb_icccm_get_wm_class_reply(c, xcb_icccm_get_wm_class(c, window), &wmClass, &error)) {
            // The names point into the reply, so they are copied before the wipe frees it.
            WindowClass found{wmClass.instance_name ? wmClass.instance_name : "",
                              wmClass.class_name ? wmClass.class_name : ""};
            xcb_icccm_get_wm_class_reply_wipe(&wmClass);
            return found;
        }
        // Still null when the window merely lacks the property, which free accepts.
        std::free(error);
        const auto tree = reply(c, xcb_query_tree_reply, xcb_query_tree(c, window));
        window = tree ? tree->parent : XCB_NONE;
    }
    return {};
}

}  // namespace platform::desktop
