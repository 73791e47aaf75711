// parlo-test-models: writes test model folders the runtime loads.
//
//   parlo-test-models --out DIR [--kind MelSpectrogram] [--n-mels 80] [--package]
//   parlo-test-models --out DIR --kind Whisper --size tiny|base|large-v3-turbo [--seed N] [--float32]
//                     [--package]
//
// The Whisper kind writes MelSpectrogram, AudioEncoder, TextDecoder and TextDecoderContextPrefill with
// seeded random weights of the named size.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/ml/TestModelGenerator.h"
#include "tools/ml/WhisperModelWriter.h"

namespace {

// Returns the status as well as printing, so main can end with it in one statement.
int usage() {
    std::cerr << "usage: parlo-test-models --out DIR [--kind MelSpectrogram] [--n-mels N] [--package]\n"
                 "       parlo-test-models --out DIR --kind Whisper --size tiny|base|large-v3-turbo [--seed N]"
                 " [--float32] [--package]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // With --out alone these defaults write a mel spectrogram model of 80 bands. The size matters
    // only to the Whisper kind, which takes its band count from that size and not from nMels.
    std::string out, kind = "MelSpectrogram", size = "tiny";
    long long nMels = 80;
    tools::ml::TestModelOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text.
        const bool hasValue = i + 1 < argc;
        if (argument == "--out" && hasValue) {
            out = argv[++i];
        } else if (argument == "--kind" && hasValue) {
            kind = argv[++i];
        } else if (argument == "--n-mels" && hasValue) {
            // Text that does not start with a number gives 0, which the check after the loop turns
            // into the usage text.
            nMels = std::atoll(argv[++i]);
        } else if (argument == "--size" && hasValue) {
            size = argv[++i];
        } else if (argument == "--seed" && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--float32") {
            options.weightType = platform::ml::DataType::float32;
        } else if (argument == "--package") {
            options.form = tools::ml::Form::package;
        } else {
            return usage();
        }
    }
    // Checked after the loop because options may come in any order and --out has no default.
    if (out.empty() || nMels < 1) return usage();
    try {
        if (kind == "MelSpectrogram") {
            std::cout << tools::ml::writeMelSpectrogramModel(out, nMels, options.form).string() << "\n";
        } else if (kind == "Whisper") {
            const auto dimensions = tools::ml::WhisperDimensions::named(size);
            // The size is looked up only for this kind, so an unknown one is reported here and not
            // while parsing.
            if (!dimensions) return usage();
            const auto paths = tools::ml::writeWhisperTestModels(out, *dimensions, options);
            // The prefill table is on by default and no option here turns it off, so all four
            // paths are filled.
            for (const auto& path :
                 {paths.melSpectrogram, paths.audioEncoder, paths.textDecoder, paths.textDecoderContextPrefill}) {
                std::cout << path.string() << "\n";
            }
        } else {
            // A wrong kind ends with 2 like other usage errors, while a failure during writing
            // ends with 1.
            std::cerr << "parlo-test-models: unknown kind " << kind << "\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "parlo-test-models: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
