#include "tools/sonara/Commands.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>

#include "engine/Utilities/ResultWriter.h"
#include "engine/Utilities/TranscriptionUtilities.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/sys/RegularFile.h"
#include "tools/sonara/ProgressBar.h"

namespace tools::cli {

namespace fs = std::filesystem;
using sonara::ResultWriting;
using sonara::TranscriptionResult;

namespace {

std::vector<std::unique_ptr<ResultWriting>> writersFor(const std::string& format, const std::string& folder) {
    std::vector<std::unique_ptr<ResultWriting>> writers;
    const bool all = format == "all";
    if (all || format == "json") writers.push_back(std::make_unique<sonara::WriteJSON>(folder));
    if (all || format == "srt") writers.push_back(std::make_unique<sonara::WriteSRT>(folder));
    if (all || format == "vtt") writers.push_back(std::make_unique<sonara::WriteVTT>(folder));
    if (all || format == "txt") writers.push_back(std::make_unique<sonara::WriteTXT>(folder));
    return writers;
}

void reportFailure(const std::string& what, const std::string& message) {
    std::cerr << "sonara: error: " << oneLine(what + ": " + message) << "\n";
}

// A decoder whose output is unusable is the model's fault whatever the audio, so the status points at the
// model folder rather than at the input.
ExitStatus failureStatus(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sonara::WhisperError& whisperError) {
        if (whisperError.kind() == sonara::WhisperError::Kind::decodingLogitsFailed) return ExitStatus::config;
    } catch (...) {
    }
    return ExitStatus::dataError;
}

// The name each input's files are written under: its stem, or for a stem an earlier input took (talk.wav and
// talk.flac, or two folders' talk.wav), the stem with "-2", "-3"... that no input has, so that no result
// overwrites another's.
std::vector<std::string> outputNames(const std::vector<std::string>& files) {
    std::set<std::string> stems;
    for (const auto& file : files) stems.insert(fs::path(file).stem().string());
    std::set<std::string> taken;
    std::vector<std::string> names;
    for (const auto& file : files) {
        const std::string stem = fs::path(file).stem().string();
        std::string name = stem;
        for (int n = 2; taken.contains(name) || (name != stem && stems.contains(name)); ++n) {
            name = stem + "-" + std::to_string(n);
        }
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

void requireReadableFile(const std::string& path) {
    if (const auto why = platform::sys::notARegularFile(path)) throw CommandError(ExitStatus::noInput, *why + ": " + path);
    if (::access(path.c_str(), R_OK) != 0) throw CommandError(ExitStatus::noInput, "cannot read " + path);
}

CLI::App* TranscribeCommand::addTo(CLI::App& app) {
    auto* command = app.add_subcommand("transcribe", "Transcribe audio files");
    command->add_option("files", files, "Audio or video files")->required();
    model.addTo(*command);
    decoding.addTo(*command);
    command->add_option("-f,--format", format, "Files to write: json, srt, vtt, txt or all")
        ->check(CLI::IsMember({"json", "srt", "vtt", "txt", "all"}));
    command->add_option("-o,--output-dir", outputDir, "Folder of the written files (created when missing)");
    return command;
}

ExitStatus TranscribeCommand::run() const {
    // Cheap checks first: a typo should not cost a model load.
    for (const auto& file : files) requireReadableFile(file);
    const auto options = decoding.options();
    std::vector<std::unique_ptr<ResultWriting>> writers;
    if (format || outputDir) {
        const std::string folder = outputDir.value_or(".");
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw CommandError(ExitStatus::cantCreate, "cannot create " + folder + ": " + error.message());
        writers = writersFor(format.value_or("all"), folder);
    }

    const auto engine = loadEngine(model);
    std::vector<sonara::Sonara::Outcome> outcomes;
    {
        ProgressWatcher progress("Transcribing", [&engine] { return engine->progress()->fractionCompleted(); });
        outcomes = engine->transcribeWithResults(files, options);
    }

    const auto names = outputNames(files);
    ExitStatus status = ExitStatus::ok;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!outcomes[i].isSuccess()) {
            reportFailure(files[i], outcomes[i].errorMessage());
            status = failureStatus(outcomes[i].error());
            continue;
        }
        const auto& results = outcomes[i].get();
        const auto result = results.size() == 1 ? results.front() : sonara::mergeTranscriptionResults(results);
        // Several inputs: each line says whose text it is, so a failed input shifts nothing.
        if (files.size() > 1) std::cout << oneLine(files[i]) << ": ";
        std::cout << result->text() << "\n" << std::flush;
        if (!writers.empty() && names[i] != fs::path(files[i]).stem().string()) {
            std::cerr << "sonara: " << oneLine(files[i]) << ": written as " << names[i]
                      << " (an earlier input has its name)\n";
        }
        for (const auto& writer : writers) {
            const auto written = writer->write(*result, names[i]);
            if (!written.isSuccess()) {
                reportFailure(files[i], written.errorMessage());
                status = ExitStatus::cantCreate;
            }
        }
    }
    return status;
}

CLI::App* DetectLanguageCommand::addTo(CLI::App& app) {
    auto* command = app.add_subcommand("detect-language", "Print the language spoken in the first 30 s of a file");
    command->add_option("file", file, "Audio or video file")->required();
    model.addTo(*command);
    return command;
}

ExitStatus DetectLanguageCommand::run() const {
    requireReadableFile(file);
    const auto engine = loadEngine(model);
    try {
        std::cout << engine->detectLanguage(file).first << "\n";
    } catch (const std::exception& error) {
        throw CommandError(ExitStatus::dataError, file + ": " + error.what());
    }
    return ExitStatus::ok;
}

CLI::App* DownloadCommand::addTo(CLI::App& app) {
    auto* command = app.add_subcommand("download", "Download a model folder and print its path");
    command->add_option("--model", model.model, "Model variant, e.g. tiny or large-v3 (default: this machine's)");
    model.addHubOptionsTo(*command);
    return command;
}

ExitStatus DownloadCommand::run() const {
    std::cout << downloadModel(model).string() << "\n";
    return ExitStatus::ok;
}

}  // namespace tools::cli
