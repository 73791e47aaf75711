#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The `sonara` command-line tool run on our own model, as a user runs it.
namespace parlo::e2e {

// models/ folder of the repository's own model.
std::filesystem::path modelFolder();

struct TranscribeRun {
    int exitCode = 0;
    std::string printed;  // standard output
};

// `sonara transcribe` over `files` into `outputDir` in `format`, with the extra options given, and the
// environment's variables as `environment` sets them ("NAME=value").
TranscribeRun transcribe(const std::vector<std::filesystem::path>& files, const std::filesystem::path& outputDir,
                         const std::string& format, const std::vector<std::string>& options = {},
                         const std::vector<std::string>& environment = {});

// The JSON result the tool wrote for `file` into `outputDir` (named after the file's stem).
nlohmann::json resultFor(const std::filesystem::path& file, const std::filesystem::path& outputDir);

// The spoken text of every segment of a JSON result (special-token markers dropped), joined by spaces,
// in order.
std::string segmentText(const nlohmann::json& result);

}  // namespace parlo::e2e
