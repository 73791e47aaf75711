#pragma once

#include <string>

namespace platform::desktop {

// What the X display offers the dictation tool: XTEST to type the paste keystroke, XInput 2 to hear the
// hotkey. Read anew at every call.
struct DisplayFeatures {
    bool connected = false;
    bool xtest = false;
    bool xinput2 = false;
    std::string why;  // why there is no connection
};

DisplayFeatures probeDisplay(const std::string& displayName = {});

}  // namespace platform::desktop
