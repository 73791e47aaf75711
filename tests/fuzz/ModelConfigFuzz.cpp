// A model description ("model.json") from a download: parsed, or refused with a ModelLoadError. What
// parses must write back to a description that parses to the same thing.
#include <cstddef>
#include <cstdint>

#include "platform/ml/ModelConfig.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::ml::ModelConfig;
    try {
        const auto config = ModelConfig::parse(parlo::fuzz::text(data, size), "model.json");
        const auto written = config.toJson();
        if (ModelConfig::parse(written, "model.json").toJson() != written) __builtin_trap();
    } catch (const platform::ml::ModelLoadError& error) {
        parlo::fuzz::refused(error);
    }
    return 0;
}
