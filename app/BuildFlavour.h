#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlo {

class Recording;

// What a program built from the application sets for itself. The `parlo` program takes the defaults; the
// end-to-end tests' build of it talks to a hub of their own, logs to standard error and lets the test read
// each take's audio.
struct BuildFlavour {
    std::optional<std::string> hubEndpoint;  // none: the build's default model hub
    bool logToStandardError = false;         // else the system log
    // Given the recorder, the one the app records with instead (none: that recorder).
    std::function<std::unique_ptr<Recording>(std::unique_ptr<Recording>)> recorder;
};

// Defined by each program (app/BuildFlavour.cpp for `parlo`).
BuildFlavour buildFlavour();

}  // namespace parlo
