#pragma once

#include <memory>
#include <string>

#include "platform/desktop/X11Connection.h"

namespace platform::desktop {

// The paste keystroke, Ctrl+V, as if typed on the keyboard.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;
    // True while the user holds a modifier key (Shift, Ctrl, Alt, Super...): a keystroke sent now would
    // carry it along (Ctrl+Alt+V is not a paste).
    virtual bool modifiersDown() = 0;
    // Sends Ctrl+V. False, with the reason, when it cannot.
    virtual bool send(std::string& why) = 0;
};

// Ctrl+V through the XTEST extension, on a connection of its own.
class XTestPasteKeystroke final : public PasteKeystroke {
public:
    // Nothing when there is no X display or it lacks XTEST; `why` then says which.
    static std::unique_ptr<XTestPasteKeystroke> create(std::string& why, const std::string& displayName = {});
    bool modifiersDown() override;
    bool send(std::string& why) override;

private:
    explicit XTestPasteKeystroke(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace platform::desktop
