// parlo-convert-whisper: turns a Whisper checkpoint folder in Hugging Face layout (config.json,
// generation_config.json, model.safetensors) into the model folder set the runtime loads.
//
//   parlo-convert-whisper CHECKPOINT OUT [--package]

#include <exception>
#include <iostream>
#include <string_view>

#include "tools/ml/CheckpointConverter.h"

int main(int argc, char** argv) {
    const bool package = argc == 4 && std::string_view(argv[3]) == "--package";
    if (argc != 3 && !package) {
        std::cerr << "usage: parlo-convert-whisper CHECKPOINT OUT [--package]\n";
        return 2;
    }
    try {
        const auto paths = tools::ml::convertCheckpoint(argv[1], argv[2],
                                                        package ? tools::ml::Form::package : tools::ml::Form::compiled);
        for (const auto& path :
             {paths.melSpectrogram, paths.audioEncoder, paths.textDecoder, paths.textDecoderContextPrefill}) {
            std::cout << path.string() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "parlo-convert-whisper: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
