#include "tools/sonara/Commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "engine/Core/Results/ResultOperations.h"
#include "engine/Core/Results/ResultWriter.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/sys/RegularFile.h"
#include "tools/sonara/ProgressBar.h"
#include "tools/sonara/StandardOutput.h"

namespace tools::cli {

namespace fs = std::filesystem;
using sonara::ResultWriting;
using sonara::TranscriptionResult;

namespace {

// One format's writer and the extension of its files.
struct Output {
    const char* extension;
    std::unique_ptr<ResultWriting> writer;
};

std::vector<Output> outputsFor(const std::string& format, const std::string& folder) {
    std::vector<Output> outputs;
    const bool all = format == "all";
    if (all || format == "json") outputs.push_back({".json", std::make_unique<sonara::WriteJSON>(folder)});
    if (all || format == "srt") outputs.push_back({".srt", std::make_unique<sonara::WriteSRT>(folder)});
    if (all || format == "vtt") outputs.push_back({".vtt", std::make_unique<sonara::WriteVTT>(folder)});
    if (all || format == "txt") outputs.push_back({".txt", std::make_unique<sonara::WriteTXT>(folder)});
    return outputs;
}

// A folder no file can be made in is found before the model loads and the audio is transcribed.
void requireWritableFolder(const std::string& folder) {
    std::string probe = (fs::path(folder) / ".sonara-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        throw CommandError(ExitStatus::cantCreate,
                           "cannot write into " + folder + ": " + std::generic_category().message(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

void reportFailure(const std::string& what, const std::string& message) {
    std::cerr << "sonara: error: " << oneLine(what + ": " + message) << "\n";
}

// A decoder whose output is unusable is the model's fault whatever the audio, so the status points at the
// model folder rather than at the input; also when the engine reports it as the cause of a failure of its own.
ExitStatus failureStatus(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sonara::WhisperError& whisperError) {
        if (whisperError.kind() == sonara::WhisperError::Kind::decodingLogitsFailed) return ExitStatus::config;
        const auto* nested = dynamic_cast<const std::nested_exception*>(&whisperError);
        if (nested != nullptr && nested->nested_ptr()) return failureStatus(nested->nested_ptr());
    } catch (...) {
    }
    return ExitStatus::dataError;
}

// An error's message followed by those of the errors nested in it, the causes it was raised for.
std::string withCauses(const std::exception& error) {
    std::string text = error.what();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        text += ": " + withCauses(cause);
    } catch (...) {
    }
    return text;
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

// One input's failed outputs as one text: "cannot write out/a.json, out/a.srt: reason; ...", the outputs that
// failed for one reason sharing it, and a reason that names its only output standing alone.
std::string describeWriteFailures(const std::vector<std::pair<std::string, std::string>>& failures) {
    struct Group {
        std::string reason;
        std::vector<std::string> outputs;
    };
    std::vector<Group> groups;
    for (const auto& [output, reason] : failures) {
        const auto same = std::find_if(groups.begin(), groups.end(),
                                       [&reason = reason](const Group& group) { return group.reason == reason; });
        if (same == groups.end()) {
            groups.push_back({reason, {output}});
        } else {
            same->outputs.push_back(output);
        }
    }
    std::string text;
    for (const auto& group : groups) {
        if (!text.empty()) text += "; ";
        if (group.outputs.size() == 1 && group.reason.find(group.outputs.front()) != std::string::npos) {
            text += group.reason;
            continue;
        }
        text += "cannot write ";
        for (std::size_t i = 0; i < group.outputs.size(); ++i) text += (i > 0 ? ", " : "") + group.outputs[i];
        text += ": " + group.reason;
    }
    return text;
}

// What one input came to: the status of what failed, or ok, and the line to print when it was transcribed.
struct Delivery {
    ExitStatus status = ExitStatus::ok;
    std::optional<std::string> line;
};

// What becomes of one input once it is transcribed: its files, with notices and at most one error line on
// standard error, and the line to print once they are there.
Delivery deliver(const std::string& file, const std::string& name, bool several, const sonara::Sonara::Outcome& outcome,
                 const std::vector<Output>& outputs, float clipPadding) {
    if (!outcome.isSuccess()) {
        reportFailure(file, outcome.errorMessage());
        return {failureStatus(outcome.error()), std::nullopt};
    }
    const auto& results = outcome.get();
    const auto result = results.size() == 1 ? results.front() : sonara::mergeTranscriptionResults(results);
    // The task decodes no audio that is not longer than the clip padding, a second.
    const double seconds = result->timings().inputAudioSeconds;
    if (seconds <= clipPadding) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.2f", std::max(seconds, 0.0));
        std::cerr << "sonara: " << oneLine(file) << ": " << duration
                  << " s of audio: a second or less is not transcribed\n";
    }
    if (!outputs.empty() && name != fs::path(file).stem().string()) {
        std::cerr << "sonara: " << oneLine(file) << ": written as " << name << " (an earlier input has its name)\n";
    }
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& output : outputs) {
        const auto written = output.writer->write(*result, name);
        if (!written.isSuccess()) {
            failures.emplace_back((fs::path(output.writer->outputDir()) / (name + output.extension)).string(),
                                  written.errorMessage());
        }
    }
    if (!failures.empty()) reportFailure(file, describeWriteFailures(failures));
    // Several inputs: each line says whose text it is, so a failed input shifts nothing.
    return {failures.empty() ? ExitStatus::ok : ExitStatus::cantCreate,
            (several ? oneLine(file) + ": " : std::string()) + result->text() + "\n"};
}

}  // namespace

void requireReadableFile(const std::string& path) {
    if (const auto why = platform::sys::notARegularFile(path))
        throw CommandError(ExitStatus::noInput, *why + ": " + path);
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
    std::vector<Output> outputs;
    if (format || outputDir) {
        const std::string folder = outputDir.value_or(".");
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw CommandError(ExitStatus::cantCreate, "cannot create " + folder + ": " + error.message());
        requireWritableFolder(folder);
        outputs = outputsFor(format.value_or("all"), folder);
    }

    const auto engine = loadEngine(model);
    const auto names = outputNames(files);
    ExitStatus status = ExitStatus::ok;
    // Once standard output fails, that is said once and no more lines are tried; the files are still written.
    std::optional<std::string> outputFailure;
    ProgressWatcher progress("Transcribing", [&engine] { return engine->progress()->fractionCompleted(); });
    // Each input is printed and written as soon as it is done, in the order they finish.
    engine->transcribeEach(files, options, [&](std::size_t i, sonara::Sonara::Outcome outcome) {
        progress.withLineCleared([&] {
            const auto delivered = deliver(files[i], names[i], files.size() > 1, outcome, outputs,
                                           options.windowClipTime);
            if (delivered.status != ExitStatus::ok) status = delivered.status;
            if (!delivered.line || outputFailure) return;
            outputFailure = writeStandardOutput(*delivered.line);
            if (outputFailure) reportFailure(std::string(standardOutputFailure), *outputFailure);
        });
    });
    // Lines that never arrived leave the run incomplete whatever else failed.
    return outputFailure ? ExitStatus::ioError : status;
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
    std::string language;
    try {
        language = engine->detectLanguage(file).first;
    } catch (const std::exception& error) {
        throw CommandError(failureStatus(std::current_exception()), file + ": " + withCauses(error));
    }
    printOrFail(language + "\n");
    return ExitStatus::ok;
}

CLI::App* DownloadCommand::addTo(CLI::App& app) {
    auto* command = app.add_subcommand("download", "Download a model folder and print its path");
    command->add_option("--model", model.model, "Model variant, e.g. tiny or large-v3 (default: this machine's)");
    model.addHubOptionsTo(*command);
    return command;
}

ExitStatus DownloadCommand::run() const {
    printOrFail(downloadModel(model).string() + "\n");
    return ExitStatus::ok;
}

}  // namespace tools::cli
