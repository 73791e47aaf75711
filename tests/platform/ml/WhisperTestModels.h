#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"
#include "tools/ml/WhisperDimensions.h"
#include "tools/ml/WhisperModelWriter.h"

namespace parlo::testing {

// The small Whisper models the network tests generate, with the prompt and prefill pairs their reference
// fixtures were made for.
struct WhisperTestModel {
    std::string name;
    tools::ml::WhisperDimensions dimensions;
    std::uint64_t seed;
    std::vector<std::int32_t> prompt;  // start of transcript, language, transcribe, no timestamps
    std::vector<std::pair<std::int32_t, std::int32_t>> prefillPairs;  // task, language token

    std::filesystem::path fixture() const {
        return std::filesystem::path(PARLO_SOURCE_ROOT) / "tests/platform/ml/fixtures" / (name + ".safetensors");
    }
};

inline tools::ml::WhisperDimensions smallDimensions(std::int64_t nMels, std::int64_t vocabulary, std::int64_t heads) {
    tools::ml::WhisperDimensions d;
    d.nMels = nMels;
    d.nVocab = vocabulary;
    d.nAudioState = d.nTextState = 64;
    d.nAudioHead = d.nTextHead = heads;
    d.nAudioLayer = d.nTextLayer = 2;
    return d;
}

// A tiny multilingual model (80 mels, 99 languages) and a tiny large-v3-style one (128 mels, 100).
inline const std::vector<WhisperTestModel>& whisperTestModels() {
    static const std::vector<WhisperTestModel> models{
        // clang-format off
        {"whisper-tiny-multilingual", smallDimensions(80, 51865, 4), 7, {50258, 50259, 50359, 50363}, {{0, 50259}, {1, 50300}}},
        {"whisper-tiny-128-mels", smallDimensions(128, 51866, 2), 11, {50258, 50259, 50360, 50364}, {{0, 50259}, {1, 50358}}},
        // clang-format on
    };
    return models;
}

// Encoder input features exact in half precision: multiples of 1/16 in [-1.125, 1.125], the same formula
// as the reference script's input_features().
inline platform::ml::MultiArray inputFeatures(std::int64_t nMels, std::int64_t frames) {
    platform::ml::MultiArray features({1, nMels, 1, frames}, platform::ml::DataType::float16);
    auto values = features.mutableData<platform::ml::Half>();
    for (std::int64_t m = 0; m < nMels; ++m) {
        for (std::int64_t t = 0; t < frames; ++t) {
            const std::int64_t step = (m * 31 + t * 17 + (t / 7) * (m % 5)) % 37 - 18;
            values[std::size_t(m * frames + t)] = platform::ml::Half(static_cast<float>(step) / 16.0f);
        }
    }
    return features;
}

inline std::vector<float> floats(const platform::ml::MultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    platform::ml::halfToFloat(array.data<platform::ml::Half>(), values);
    return values;
}

}  // namespace parlo::testing
