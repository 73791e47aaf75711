/*
 * Builds one shell command for the transcription tool, runs it, and reads back the JSON it leaves
 * on disk. A check calls transcribe first, then resultFor with the same output folder for each
 * input, and segmentText when it needs the words out of the segments. Quoting, running the process
 * and dropping markers are left to the helpers in SpokenPhrases.
 */
#include "tests/e2e/SonaraCommand.h"

#include <fstream>
#include <stdexcept>

#include "tests/e2e/SpokenPhrases.h"

namespace parlo::e2e {

std::filesystem::path modelFolder() { return std::filesystem::path(PARLO_SOURCE_ROOT) / "models" / PARLO_E2E_MODEL; }

TranscribeRun transcribe(const std::vector<std::filesystem::path>& files, const std::filesystem::path& outputDir,
                         const std::string& format, const std::vector<std::string>& options,
                         const std::vector<std::string>& environment) {
    const std::string tokenizer = std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny";
    // env reads NAME=value arguments until the first one without an equals sign and runs that as
    // the command, so the variables must come before the tool.
    std::string command = "env";
    for (const auto& variable : environment) command += " " + shellQuoted(variable);
    command += " " + shellQuoted(SONARA_COMMAND) + " transcribe --model-path " + shellQuoted(modelFolder().string()) +
               " --tokenizer-folder " + shellQuoted(tokenizer) + " --format " + format + " --output-dir " +
               shellQuoted(outputDir.string());
    for (const auto& option : options) command += " " + shellQuoted(option);
    for (const auto& file : files) command += " " + shellQuoted(file.string());
    TranscribeRun run;
    // A failing tool does not throw here: the caller has to check exitCode before it reads
    // results.
    run.printed = runCommand(command, run.exitCode);
    return run;
}

nlohmann::json resultFor(const std::filesystem::path& file, const std::filesystem::path& outputDir) {
    // Only the stem counts, so "a/x.wav" and "b/x.wav" would both lead to x.json: the inputs of
    // one run need different stems.
    const auto path = outputDir / (file.stem().string() + ".json");
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path.string() + " was not written");
    return nlohmann::json::parse(in);
}

std::string segmentText(const nlohmann::json& result) {
    std::string text;
    // Every segment brings its own leading space, so the text starts with one; characterEdits
    // trims it.
    for (const auto& segment : result.at("segments")) text += " " + spokenText(segment.at("text").get<std::string>());
    return text;
}

}  // namespace parlo::e2e
