#pragma once

#include <optional>
#include <string>

namespace parlo {

// What a program built from the application sets for itself. The `parlo` program takes the defaults; the
// end-to-end tests' build of it talks to a hub of their own and logs to standard error.
struct BuildFlavour {
    std::optional<std::string> hubEndpoint;  // none: the build's default model hub
    bool logToStandardError = false;         // else the system log
};

// Defined by each program (app/BuildFlavour.cpp for `parlo`).
BuildFlavour buildFlavour();

}  // namespace parlo
