// parlo-test-models: writes test model folders the runtime loads.
//
//   parlo-test-models --out DIR [--kind MelSpectrogram] [--n-mels 80] [--package]

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/ml/TestModelGenerator.h"

namespace {

int usage() {
    std::cerr << "usage: parlo-test-models --out DIR [--kind MelSpectrogram] [--n-mels N] [--package]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, kind = "MelSpectrogram";
    long long nMels = 80;
    bool package = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--out" && hasValue) {
            out = argv[++i];
        } else if (argument == "--kind" && hasValue) {
            kind = argv[++i];
        } else if (argument == "--n-mels" && hasValue) {
            nMels = std::atoll(argv[++i]);
        } else if (argument == "--package") {
            package = true;
        } else {
            return usage();
        }
    }
    if (out.empty() || nMels < 1) return usage();
    if (kind != "MelSpectrogram") {
        std::cerr << "parlo-test-models: unknown kind " << kind << "\n";
        return 2;
    }
    try {
        const auto form = package ? tools::ml::Form::package : tools::ml::Form::compiled;
        std::cout << tools::ml::writeMelSpectrogramModel(out, nMels, form).string() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "parlo-test-models: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
