/*
 * Transcribes the microphone until a signal arrives, standard output fails or the stream ends by
 * itself. The signal handler and the printer only set flags; a watcher thread polls them and asks
 * the transcriber to stop, which lets the blocking start call in run return. After that, run
 * prints the segments that were never confirmed and picks the exit status from the same flags.
 */
#include "tools/sonara/StreamCommand.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "engine/Core/AudioStreamTranscriber.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/audio/CaptureBackend.h"
#include "tools/sonara/StandardOutput.h"

namespace tools::cli {

using sonara::AudioStreamTranscriber;

namespace {

// Set by the signal handler; lock-free, so setting it is safe there.
std::atomic<bool> interrupted = false;
// Set once standard output fails: with nobody to read the text, listening on is pointless.
std::atomic<bool> outputLost = false;
std::string outputFailure;  // written before outputLost is set, read after

// Only sets the flag, since stopping the transcriber is more than a signal handler may do; the
// watcher does that within about 50 ms.
extern "C" void onInterrupt(int) { interrupted.store(true); }

std::string withoutLeadingBlank(const std::string& text) { return text.starts_with(' ') ? text.substr(1) : text; }

// Prints segments once they are confirmed and, on a terminal, the text being decoded on a status
// line of standard error.
class LivePrinter {
public:
    // Each call gets the whole state, so printed_ remembers how many confirmed segments are
    // already out: with 3 printed and 5 confirmed, it prints those at index 3 and 4. This relies
    // on confirmed segments keeping their positions.
    void operator()(const AudioStreamTranscriber::State&, const AudioStreamTranscriber::State& now) {
        // Both streams may share one terminal, so the status text goes before a confirmed line is
        // printed over it.
        if (statusLine_) std::cerr << "\r\033[K";
        for (; printed_ < now.confirmedSegments.size() && !outputLost.load(); ++printed_) {
            print(withoutLeadingBlank(now.confirmedSegments[printed_].text));
        }
        if (statusLine_) std::cerr << withoutLeadingBlank(now.currentText) << std::flush;
    }

    // Static so that run can print the leftover segments without the printer it handed to the
    // transcriber.
    static void print(const std::string& text) {
        if (const auto why = writeStandardOutput(text + "\n")) {
            outputFailure = *why;
            outputLost.store(true);
        }
    }

private:
    bool statusLine_ = ::isatty(STDERR_FILENO) == 1;
    std::size_t printed_ = 0;
};

}  // namespace

CLI::App* StreamCommand::addTo(CLI::App& app) {
    auto* command = app.add_subcommand("stream", "Transcribe the microphone live until Ctrl-C");
    model.addTo(*command);
    decoding.addTo(*command);
    command
        ->add_option("--required-segments", requiredSegmentsForConfirmation, "Newest segments that stay open to change")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{100}));
    command->add_option("--silence-threshold", silenceThreshold, "Relative energy that counts as voice (0..1)")
        ->check(finiteNumber() & CLI::Range(0.0f, 1.0f));
    command
        ->add_option("--compression-check-window", compressionCheckWindow,
                     "Newest tokens checked for repetition while decoding")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{224}));
    command->add_flag("--no-vad", withoutVAD, "Transcribe new audio even when it holds no voice");
    return command;
}

ExitStatus StreamCommand::run() const {
    const auto options = decoding.options();
    // Checked ahead of loadEngine, so a missing microphone does not cost a model load.
    if (!platform::audio::CaptureBackend::system()->defaultInputDevice()) {
        throw CommandError(
            ExitStatus::unavailable,
            "no audio input device: connect a microphone or choose a default input in the sound settings");
    }
    const auto engine = loadEngine(model);
    AudioStreamTranscriber transcriber(engine->audioEncoder(), engine->featureExtractor(), engine->segmentSeeker(),
                                       engine->textDecoder(), engine->tokenizer(), engine->audioProcessor(), options,
                                       requiredSegmentsForConfirmation, silenceThreshold, compressionCheckWindow,
                                       !withoutVAD, LivePrinter());

    // Installed only after the model has loaded, so until here Ctrl-C keeps its default effect and
    // ends the program at once.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // Declared after the transcriber it refers to: if starting throws, the jthread is stopped and
    // joined before the transcriber is destroyed.
    std::jthread watcher([&transcriber](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (interrupted.load() || outputLost.load()) {
                transcriber.stopStreamTranscription();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::cerr << "Listening; press Ctrl-C to stop.\n";
    try {
        transcriber.startStreamTranscription();
    } catch (const sonara::WhisperError& error) {
        throw CommandError(ExitStatus::unavailable, std::string("cannot record: ") + error.what());
    }
    // The stream can end with neither flag set, and the watcher would then poll forever. Joining
    // it also ensures that no stop call overlaps the reading of the state below.
    watcher.request_stop();
    watcher.join();

    const auto state = transcriber.state();
    if (::isatty(STDERR_FILENO) == 1) std::cerr << "\r\033[K";
    // Nothing more will confirm these segments, so they are printed as they stand rather than
    // lost.
    for (const auto& segment : state.unconfirmedSegments) {
        if (!outputLost.load()) LivePrinter::print(withoutLeadingBlank(segment.text));
    }
    // Tested before the interrupt flag, so a run with lost output reports ioError even if Ctrl-C
    // was pressed as well.
    if (outputLost.load())
        throw CommandError(ExitStatus::ioError, std::string(standardOutputFailure) + ": " + outputFailure);
    // With output intact and no signal received, nothing here asked for the stop, so the stream's
    // end counts as a failure.
    if (!interrupted.load()) {
        throw CommandError(ExitStatus::software, "live transcription stopped after an error (run with -v for details)");
    }
    return ExitStatus::ok;
}

}  // namespace tools::cli
