// A weights file from a download: opening must either refuse it with a ModelLoadError or give tensors
// that lie wholly inside the mapping (every byte is read, so a bad offset faults here).
#include <cstddef>
#include <cstdint>

#include "platform/ml/SafeTensors.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const parlo::fuzz::MemoryFile file(parlo::fuzz::text(data, size));
    try {
        const auto weights = platform::ml::SafeTensors::open(file.path());
        volatile unsigned sum = 0;
        for (const auto& name : weights->names()) {
            const auto* tensor = weights->find(name);
            if (tensor == nullptr) __builtin_trap();  // a listed name must be found
            for (std::size_t i = 0; i < tensor->byteCount; ++i) sum = sum + static_cast<unsigned>(tensor->bytes[i]);
        }
    } catch (const platform::ml::ModelLoadError& error) {
        parlo::fuzz::refused(error);
    }
    return 0;
}
