#pragma once

#include <memory>

#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/WhisperModelWriter.h"

namespace sonara::testing {

// One tiny multilingual Whisper model folder (80 mels, width 64, two layers, with the cache prefill),
// written once per test program and removed at its end.
struct StageTestModels {
    parlo::testing::TestFolder folder;
    tools::ml::WhisperModelPaths paths;

    static const StageTestModels& shared() {
        static const auto models = [] {
            auto made = std::make_unique<StageTestModels>();
            const auto& model = parlo::testing::whisperTestModels().front();
            tools::ml::TestModelOptions options;
            options.seed = model.seed;
            made->paths = tools::ml::writeWhisperTestModels(made->folder.path(), model.dimensions, options);
            return made;
        }();
        return *models;
    }
};

}  // namespace sonara::testing
