// sonara: the Sonara speech engine on the command line.
//
//   sonara transcribe FILE... [--model-path DIR | --model NAME] [--language CODE] [--format json|srt|vtt|txt|all]
//                             [--output-dir DIR] ...
//   sonara detect-language FILE [--model-path DIR | --model NAME]
//   sonara stream [--model-path DIR | --model NAME] [--language CODE] ...
//   sonara download [--model NAME] [--download-base DIR] [--model-repo OWNER/NAME] [--endpoint URL]
//
// Results go to standard output, progress and errors to standard error. Every error is one line
// "sonara: error: ..." and a non-zero exit status (see CommandError.h); standard output that cannot be
// written is one too (74). The hub token is read from the HF_TOKEN environment variable.

#include <unistd.h>

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Utilities/Logging.h"
#include "platform/sys/MemoryPolicy.h"
#include "tools/sonara/CommandError.h"
#include "tools/sonara/Commands.h"
#include "tools/sonara/StandardOutput.h"
#include "tools/sonara/StreamCommand.h"

namespace {

using tools::cli::CommandError;
using tools::cli::ExitStatus;

int fail(ExitStatus status, const std::string& message) {
    std::cerr << "sonara: error: " << tools::cli::oneLine(message) << "\n";
    return static_cast<int>(status);
}

// What reading had to repair (a sample that is not a number, a frame that does not decode) is said whatever
// the verbosity: the text still comes, but from audio that was not quite the file's.
void showRepairWarnings() {
    sonara::AudioProcessor::setWarningHandler([](const std::string& line) {
        // A progress bar may be on the line. Files load side by side: each warning goes out in one write.
        const std::string clear = ::isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "";
        std::cerr << clear + "sonara: warning: " + tools::cli::oneLine(line) + "\n";
    });
}

void applyVerbosity(int verbosity) {
    using Level = sonara::Logging::LogLevel;
    sonara::Logging::shared().setLogLevel(verbosity == 0 ? Level::none : verbosity == 1 ? Level::info : Level::debug);
}

int run(int argc, char** argv) {
    tools::cli::prepareStandardDescriptors();
    // Long recordings make and free many large blocks; memory must not grow with the recording's length.
    platform::sys::returnLargeBlocksToTheSystem();
    CLI::App app("Sonara: on-device speech recognition with Whisper models", "sonara");
    app.set_version_flag("--version", std::string("sonara ") + PARLO_VERSION);
    app.require_subcommand(1);
    tools::cli::TranscribeCommand transcribe;
    tools::cli::DetectLanguageCommand detectLanguage;
    tools::cli::StreamCommand stream;
    tools::cli::DownloadCommand download;
    auto* transcribeApp = transcribe.addTo(app);
    auto* detectApp = detectLanguage.addTo(app);
    auto* streamApp = stream.addTo(app);
    auto* downloadApp = download.addTo(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        return fail(ExitStatus::usage, std::string(error.what()) + " (see sonara --help)");
    }

    showRepairWarnings();
    try {
        if (transcribeApp->parsed()) {
            applyVerbosity(transcribe.model.verbosity);
            return static_cast<int>(transcribe.run());
        }
        if (detectApp->parsed()) {
            applyVerbosity(detectLanguage.model.verbosity);
            return static_cast<int>(detectLanguage.run());
        }
        if (streamApp->parsed()) {
            applyVerbosity(stream.model.verbosity);
            return static_cast<int>(stream.run());
        }
        applyVerbosity(download.model.verbosity);
        return downloadApp->parsed() ? static_cast<int>(download.run()) : fail(ExitStatus::usage, "no command");
    } catch (const CommandError& error) {
        return fail(error.status(), error.what());
    } catch (const std::exception& error) {
        return fail(ExitStatus::software, error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // What escapes setting the commands up ends the program with an error line too, not an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        return fail(ExitStatus::software, error.what());
    }
}
