#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sonara {

// One input-capable audio device. `id` is its identity in device lists; `name` is empty when the
// system could not tell it.
struct AudioDevice {
    std::uint32_t id = 0;
    std::string name;

    // Both fields equal; names compare under Unicode canonical equivalence (NFC against NFD is equal).
    friend bool operator==(const AudioDevice& lhs, const AudioDevice& rhs);

    // `id`, then the canonical (NFC) form of `name`: agrees with equality.
    std::size_t hashValue() const;
};

}  // namespace sonara

template <>
struct std::hash<sonara::AudioDevice> {
    std::size_t operator()(const sonara::AudioDevice& device) const { return device.hashValue(); }
};
