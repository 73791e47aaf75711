#pragma once

namespace parlo {

// The program: a Qt application that lives in the system tray (closing its last window does not end it),
// with one AppDelegate started once the event loop runs.
class ParloApp {
public:
    static int run(int argc, char** argv);
};

}  // namespace parlo
