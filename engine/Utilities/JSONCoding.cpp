/*
 * Parses JSON text into a tree, reads typed values out of it and encodes numbers back, reporting
 * failures with the path to the offending value. parseJSON yields the tree, a JSONReader wraps one
 * node of it, and stepping into a key or element gives a new reader whose path is one component
 * longer. Readers only point into the tree, so it must outlive them. The typed reads throw
 * DecodingError, the float encoders EncodingError.
 */
#include "engine/Utilities/JSONCoding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/sys/JsonNesting.h"

namespace sonara {
namespace {

const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

// Builds texts such as "typeMismatch at segments.Index 0.start: Expected ..."; at the root, where
// the path is empty, the "at" part is dropped.
std::string decodingMessage(DecodingError::Kind kind, const CodingPath& path, const std::string& description) {
    std::string message = kindName(kind);
    if (!path.empty()) message += " at " + describeCodingPath(path);
    return message + ": " + description;
}

std::string encodingMessage(const CodingPath& path, const std::string& description) {
    std::string message = "invalidValue";
    if (!path.empty()) message += " at " + describeCodingPath(path);
    return message + ": " + description;
}

// The three ways the library stores a number share one name, since the difference means nothing to
// whoever reads the message.
const char* typeName(const OrderedJSON& value) {
    switch (value.type()) {
        case OrderedJSON::value_t::null: return "null";
        case OrderedJSON::value_t::object: return "an object";
        case OrderedJSON::value_t::array: return "an array";
        case OrderedJSON::value_t::string: return "a string";
        case OrderedJSON::value_t::boolean: return "a boolean";
        case OrderedJSON::value_t::number_integer:
        case OrderedJSON::value_t::number_unsigned:
        case OrderedJSON::value_t::number_float: return "a number";
        default: return "a value of another kind";
    }
}

// Doubles from 2^63 up do not fit; below -2^63 neither. Both bounds are exact in double.
constexpr double kInt64Limit = 9223372036854775808.0;
// The smallest magnitude that rounds to infinity as a float: halfway between FLT_MAX and 2^128.
const double kFloatLimit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);

}  // namespace

std::string describeCodingPath(const CodingPath& path) {
    std::string text;
    for (const auto& component : path) {
        if (!text.empty()) text += ".";
        text += component;
    }
    return text;
}

// The base class is initialised before the members, so the message is composed from the arguments
// before they are moved from.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : std::runtime_error(decodingMessage(kind, codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

EncodingError::EncodingError(CodingPath codingPath, std::string debugDescription)
    : std::runtime_error(encodingMessage(codingPath, debugDescription)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

OrderedJSON parseJSON(std::string_view text) {
    // The depth is measured on the raw text, so input nested too deeply is refused before a tree
    // is built.
    if (const auto offset = platform::sys::jsonNestingBeyond(text)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data was not valid JSON. It nests more than " +
                                std::to_string(platform::sys::maxJsonNesting) + " levels deep at offset " +
                                std::to_string(*offset) + ".");
    }
    try {
        return OrderedJSON::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // The library's own exceptions are turned into DecodingError here, so callers handle one
        // error type for bad input. The path is empty because no value has been reached yet.
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

// Returns a longer copy and leaves the parent's path alone, so sibling readers can extend the same
// one.
CodingPath appending(const CodingPath& path, std::string key) {
    CodingPath extended = path;
    extended.push_back(std::move(key));
    return extended;
}

CodingPath appending(const CodingPath& path, std::size_t index) {
    return appending(path, "Index " + std::to_string(index));
}

// Keeps the address of the value, not a copy: the tree must stay alive and unchanged while the
// reader is used.
JSONReader::JSONReader(const OrderedJSON& value, CodingPath codingPath)
    : value_(&value), codingPath_(std::move(codingPath)) {}

void JSONReader::failTypeMismatch(std::string_view expected) const {
    throw DecodingError(DecodingError::Kind::typeMismatch, codingPath_,
                        "Expected to decode " + std::string(expected) + " but found " + typeName(*value_) +
                            " instead.");
}

void JSONReader::failDataCorrupted(std::string debugDescription) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath_, std::move(debugDescription));
}

// Null counts as a type mismatch here, unlike in the number, string, boolean and array reads,
// which report valueNotFound for it.
const OrderedJSON& JSONReader::requireObject() const {
    if (!value_->is_object()) failTypeMismatch("Dictionary<String, Any>");
    return *value_;
}

// Null is tested first so that an absent value and a value of the wrong kind give different
// errors. A boolean is not a number and is refused.
const OrderedJSON& JSONReader::requireNumber(std::string_view expected) const {
    if (value_->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, codingPath_,
                            "Expected " + std::string(expected) + " value but found null instead.");
    }
    if (!value_->is_number()) failTypeMismatch(expected);
    return *value_;
}

// Only a missing key fails here. A key holding null yields a reader, and the typed read on it then
// reports valueNotFound.
JSONReader JSONReader::operator[](std::string_view key) const {
    const auto& object = requireObject();
    const auto found = object.find(key);
    if (found == object.end()) {
        throw DecodingError(DecodingError::Kind::keyNotFound, codingPath_,
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    return JSONReader(*found, appending(codingPath_, std::string(key)));
}

// A missing key and a null value both give nothing, but a value of the wrong kind still yields a
// reader and throws once it is read. The container itself must be an object.
std::optional<JSONReader> JSONReader::optional(std::string_view key) const {
    const auto& object = requireObject();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return JSONReader(*found, appending(codingPath_, std::string(key)));
}

// True for a key that holds null as well, where optional() gives nothing.
bool JSONReader::contains(std::string_view key) const { return requireObject().contains(key); }

std::vector<std::string> JSONReader::keys() const {
    std::vector<std::string> names;
    for (const auto& item : requireObject().items()) names.push_back(item.key());
    return names;
}

std::vector<JSONReader> JSONReader::elements() const {
    if (value_->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, codingPath_,
                            "Expected an array but found null instead.");
    }
    if (!value_->is_array()) failTypeMismatch("Array<Any>");
    std::vector<JSONReader> result;
    result.reserve(value_->size());
    // Each element's path ends in its position, such as "Index 2", so an error inside a list names
    // the element.
    for (std::size_t i = 0; i < value_->size(); ++i) result.emplace_back((*value_)[i], appending(codingPath_, i));
    return result;
}

bool JSONReader::boolean() const {
    if (value_->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, codingPath_,
                            "Expected Bool value but found null instead.");
    }
    if (!value_->is_boolean()) failTypeMismatch("Bool");
    return value_->get<bool>();
}

std::string JSONReader::string() const {
    if (value_->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, codingPath_,
                            "Expected String value but found null instead.");
    }
    if (!value_->is_string()) failTypeMismatch("String");
    return value_->get<std::string>();
}

// Accepts any number whose value is a whole one in the int64 range, however it is written: 3.0 and
// 3e2 read as 3 and 300, while 3.5 is refused.
std::int64_t JSONReader::int64() const {
    const auto& number = requireNumber("Int64");
    // The library's is_number_integer also answers true for unsigned storage, which the parser
    // uses for non-negative integers; those need the range check below.
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
    } else {
        const double value = number.get<double>();
        // The bounds differ on purpose: -2^63 is a valid int64, whereas 2^63 is one past the
        // largest, and casting it would be undefined.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -kInt64Limit && value < kInt64Limit) {
            return static_cast<std::int64_t>(value);
        }
    }
    failDataCorrupted("Parsed JSON number <" + number.dump() + "> does not fit in Int64.");
}

float JSONReader::float32() const {
    const double value = float64();
    // Compared as a double before the cast, against the point where rounding reaches infinity.
    // Values slightly above the largest float still round down to it; 1e39 is refused.
    if (std::fabs(value) >= kFloatLimit) {
        failDataCorrupted("Parsed JSON number <" + value_->dump() + "> does not fit in Float.");
    }
    return static_cast<float>(value);
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
double JSONReader::float64() const {
    // The parser refuses numbers beyond the double range, so every number read here is finite.
    return requireNumber("Double").get<double>();
}

// The first element that does not fit throws with its index in the path, so no partial list is
// returned. The float and string lists work the same way.
std::vector<std::int64_t> JSONReader::int64Array() const {
    std::vector<std::int64_t> values;
    for (const auto& element : elements()) values.push_back(element.int64());
    return values;
}

std::vector<float> JSONReader::float32Array() const {
    std::vector<float> values;
    for (const auto& element : elements()) values.push_back(element.float32());
    return values;
}

std::vector<std::string> JSONReader::stringArray() const {
    std::vector<std::string> values;
    for (const auto& element : elements()) values.push_back(element.string());
    return values;
}

OrderedJSON encodeFloat(float value, const CodingPath& codingPath) {
    // JSON has no notation for NaN or infinity, so these throw instead of being written as
    // something else.
    if (!std::isfinite(value)) {
        throw EncodingError(codingPath, "Unable to encode Float." +
                                            std::string(std::isnan(value) ? "nan" : "infinity") + " directly in JSON.");
    }
    char buffer[32];
    // Goes through the shortest decimal that identifies the float, then reads that as a double.
    // 0.1f becomes "0.1" and is stored as 0.1; a direct widening would store 0.10000000149011612
    // and write those digits out.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    double widened = 0;
    std::from_chars(buffer, end, widened);
    return OrderedJSON(widened);
}

OrderedJSON encodeDouble(double value, const CodingPath& codingPath) {
    if (!std::isfinite(value)) {
        throw EncodingError(codingPath, "Unable to encode Double." +
                                            std::string(std::isnan(value) ? "nan" : "infinity") + " directly in JSON.");
    }
    // Already at the width the tree stores, so it needs no detour through text.
    return OrderedJSON(value);
}

OrderedJSON encodeFloatArray(const std::vector<float>& values, const CodingPath& codingPath) {
    auto array = OrderedJSON::array();
    // The index joins the path for each element, so a NaN in third place is reported at "Index 2".
    for (std::size_t i = 0; i < values.size(); ++i) array.push_back(encodeFloat(values[i], appending(codingPath, i)));
    return array;
}

// Takes no path because it has no failing case: every int64 can be stored as a JSON integer
// without rounding.
OrderedJSON encodeInt64Array(const std::vector<std::int64_t>& values) {
    auto array = OrderedJSON::array();
    for (const auto value : values) array.push_back(value);
    return array;
}

}  // namespace sonara
