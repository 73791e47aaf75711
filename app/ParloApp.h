#pragma once

namespace parlo {

// The program: a Qt application that lives in the system tray (closing its last window does not end it),
// with one AppDelegate started once the event loop runs. It refuses to start, with one line saying why and
// a sysexits status, without an X display (EX_UNAVAILABLE) or while it already runs for this user
// (EX_TEMPFAIL).
class ParloApp {
public:
    static int run(int argc, char** argv);
};

}  // namespace parlo
