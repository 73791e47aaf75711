#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/ModelDescription.h"

namespace platform::ml {

// The description file of a model folder ("model.json" of a compiled model, "model.mlmodel" of a
// package): the network kind, its dimensions and the declared inputs and outputs.
//
//   {"kind": "MelSpectrogram", "dimensions": {"n_mels": 80},
//    "inputs": [{"name": "audio", "dtype": "float32", "shape": [480000]}],
//    "outputs": [{"name": "melspectrogram_features", "dtype": "float16", "shape": [1, 80, 1, 3000]}]}
//
// A text decoder may add "alignment_heads": [[layer, head], ...], the cross-attention heads whose mean
// weights it reports.
struct ModelConfig {
    // Dimensions and shape entries above this are refused as implausible.
    static constexpr std::int64_t maxDimension = std::int64_t{1} << 31;

    // The largest value the named dimension may take: for those the networks read, well above any
    // Whisper model's and well below what would exhaust memory before the weights are checked against
    // them; maxDimension for any other.
    static std::int64_t limitOf(std::string_view dimension);

    std::string kind;
    std::map<std::string, std::int64_t, std::less<>> dimensions;
    ModelDescription description;
    std::optional<std::vector<std::array<std::int64_t, 2>>> alignmentHeads;

    // Throws ModelLoadError naming `file` for malformed JSON, a missing or mistyped key, a dimension
    // outside 1..limitOf(its name), a shape entry outside 1..maxDimension, an unknown dtype, a repeated
    // feature name or an alignment head that is not a pair of non-negative integers.
    static ModelConfig parse(std::string_view json, const std::filesystem::path& file);

    // Reads and parses a description file; a file that cannot be read is a ModelLoadError too.
    static ModelConfig read(const std::filesystem::path& file);

    std::string toJson() const;

    // The named dimension; a ModelLoadError naming `file` when the description lacks it.
    std::int64_t dimension(std::string_view name, const std::filesystem::path& file) const;
};

}  // namespace platform::ml
