/*
 * Maps element types to their names and back, the reverse lookup trying each candidate under a
 * caller-supplied naming function.
 */
#include "platform/ml/DataType.h"

namespace platform::ml {

std::string_view name(DataType type) {
    switch (type) {
        case DataType::float16: return "float16";
        case DataType::float32: return "float32";
        case DataType::int32: return "int32";
        case DataType::bfloat16: return "bfloat16";
    }
    return "unknown";
}

bool dataTypeFromName(std::string_view text, DataType& type, std::string_view (*nameOf)(DataType)) {
    // bfloat16 is not a candidate, so its name gives false; on false, `type` is left untouched.
    for (auto candidate : {DataType::float16, DataType::float32, DataType::int32}) {
        if (nameOf(candidate) == text) {
            type = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace platform::ml
