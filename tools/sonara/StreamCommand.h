#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

#include "tools/sonara/CommandError.h"
#include "tools/sonara/CommandOptions.h"

namespace tools::cli {

// sonara stream: transcribes the default microphone until interrupted (Ctrl-C). Confirmed segments
// go to standard output as they settle; the text still open is printed at the end.
struct StreamCommand {
    ModelOptions model;
    DecodingFlags decoding;
    std::int64_t requiredSegmentsForConfirmation = 2;
    float silenceThreshold = 0.3f;
    std::int64_t compressionCheckWindow = 60;
    bool withoutVAD = false;

    CLI::App* addTo(CLI::App& app);
    ExitStatus run() const;
};

}  // namespace tools::cli
