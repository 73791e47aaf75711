#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/ml/Half.h"

namespace platform::ml {

// Element types of model inputs, outputs and weights. bfloat16 is for weights only: no array holds it
// and no model description names it.
enum class DataType { float16, float32, int32, bfloat16 };

constexpr std::size_t elementSize(DataType type) {
    switch (type) {
        case DataType::float16: return 2;
        case DataType::float32:
        case DataType::int32: return 4;
        case DataType::bfloat16: return 2;
    }
    return 0;
}

// "float16", "float32", "int32": the names model descriptions use ("bfloat16" for weights).
std::string_view name(DataType type);

// The type whose name under `nameOf` is `text`; false when there is none.
bool dataTypeFromName(std::string_view text, DataType& type, std::string_view (*nameOf)(DataType) = name);

template <typename T>
inline constexpr bool isElementType = std::is_same_v<T, Half> || std::is_same_v<T, float> ||
                                      std::is_same_v<T, std::int32_t>;

template <typename T>
requires isElementType<T>
constexpr DataType dataTypeOf() {
    if constexpr (std::is_same_v<T, Half>) {
        return DataType::float16;
    } else if constexpr (std::is_same_v<T, float>) {
        return DataType::float32;
    } else {
        return DataType::int32;
    }
}

}  // namespace platform::ml
