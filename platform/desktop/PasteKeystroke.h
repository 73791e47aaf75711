#pragma once

#include <memory>
#include <string>

#include "platform/desktop/FocusedWindow.h"
#include "platform/desktop/X11Connection.h"

namespace platform::desktop {

// The keystrokes applications paste with: Ctrl+V almost everywhere; terminals, where Ctrl+V is a control
// character for the program inside, Ctrl+Shift+V (the clipboard) or Shift+Insert (the primary selection).
enum class PasteShortcut { ctrlV, ctrlShiftV, shiftInsert };

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
const char* shortcutName(PasteShortcut shortcut);

// The paste keystroke, as if typed on the keyboard, and the window it goes to.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;
    // True while the user holds a modifier key (Shift, Ctrl, Alt, Super...): a keystroke sent now would
    // carry it along (Ctrl+Alt+V is not a paste).
    virtual bool modifiersDown() = 0;
    // The class of the window that would receive the keystroke now.
    virtual WindowClass focusedWindowClass() = 0;
    // Types `shortcut`. False, with the reason, when it cannot.
    virtual bool send(PasteShortcut shortcut, std::string& why) = 0;
};

// The keystroke through the XTEST extension, on a connection of its own.
class XTestPasteKeystroke final : public PasteKeystroke {
public:
    // Nothing when there is no X display or it lacks XTEST; `why` then says which.
    static std::unique_ptr<XTestPasteKeystroke> create(std::string& why, const std::string& displayName = {});
    bool modifiersDown() override;
    WindowClass focusedWindowClass() override;
    bool send(PasteShortcut shortcut, std::string& why) override;

private:
    explicit XTestPasteKeystroke(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace platform::desktop
