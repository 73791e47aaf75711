#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/ml/DataType.h"
#include "tools/ml/WhisperDimensions.h"

namespace bench {

// The weights' element type in the generated files; the runtime reads them in place at this width.
inline constexpr platform::ml::DataType weightType = platform::ml::DataType::float16;

// A generated Whisper encoder and decoder of one size kept in a folder of their own, so the runtime
// benchmarks and whisper_footprint write them once: large-v3-turbo's weights are 1.6 GB and take about
// half a minute and several gigabytes of memory to write.
struct CachedWhisperModel {
    tools::ml::WhisperDimensions dimensions;
    std::filesystem::path audioEncoder;
    std::filesystem::path textDecoder;
};

// The model in `folder` when one was written there for `size`; nothing otherwise.
std::optional<CachedWhisperModel> findCachedWhisperModel(const std::filesystem::path& folder, std::string_view size);

// Writes the model of `size` ("tiny", "base" or "large-v3-turbo"; float16 weights, seed 1, no prefill
// table) into `folder`, which must be missing or empty. It is written beside the folder and renamed into
// place, so an interrupted write never looks like a model. Throws std::invalid_argument for another
// size, std::runtime_error when the folder holds something else or a file cannot be written.
CachedWhisperModel writeCachedWhisperModel(const std::filesystem::path& folder, std::string_view size);

// $TMPDIR (or /tmp)/parlo-bench-models-<size>.
std::filesystem::path defaultModelCache(std::string_view size);

}  // namespace bench
