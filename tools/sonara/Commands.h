#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/sonara/CommandError.h"
#include "tools/sonara/CommandOptions.h"

namespace tools::cli {

// sonara transcribe FILE...: writes the asked formats of each file into the output folder, named after the file's
// stem, and prints its text on standard output, one line per file, as soon as that file is done (so in the order
// the files finish). A file is read only when its turn comes and freed once transcribed.
struct TranscribeCommand {
    std::vector<std::string> files;
    ModelOptions model;
    DecodingFlags decoding;
    std::optional<std::string> format;     // json, srt, vtt, txt or all; all when only a folder is given
    std::optional<std::string> outputDir;  // the working folder when only a format is given

    CLI::App* addTo(CLI::App& app);
    // ok, or the status of the last failure after trying every file.
    ExitStatus run() const;
};

// sonara detect-language FILE: prints the language code of the file's first 30 s.
struct DetectLanguageCommand {
    std::string file;
    ModelOptions model;

    CLI::App* addTo(CLI::App& app);
    ExitStatus run() const;
};

// sonara download: fetches a model folder and prints its path.
struct DownloadCommand {
    ModelOptions model;

    CLI::App* addTo(CLI::App& app);
    ExitStatus run() const;
};

// Throws CommandError (noInput) unless `path` is a readable regular file.
void requireReadableFile(const std::string& path);

}  // namespace tools::cli
