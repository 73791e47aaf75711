#pragma once

#include <array>

namespace sonara {

// Every case of an enumeration, in declaration order; each enumeration specialises it.
template <typename Enum>
inline constexpr std::array<Enum, 0> allCases{};

}  // namespace sonara
