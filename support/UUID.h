#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferrox {

// A 128-bit identifier (random, version 4) naming one decoding request.
class UUID {
public:
    // A new random identifier.
    UUID();
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Parses the canonical 36-character form (either case); nothing for anything else.
    static std::optional<UUID> parse(std::string_view text);

    // The canonical upper-case form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ferrox

template <>
struct std::hash<ferrox::UUID> {
    std::size_t operator()(const ferrox::UUID& id) const noexcept;
};
