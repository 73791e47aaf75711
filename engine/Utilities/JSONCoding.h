#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Strict JSON reading and writing for the engine's records. Keys keep their insertion order, so
// records write their fields in declaration order. Numbers are checked both ways: nothing that is
// not finite is written (the default of the library would write null), and a number is read into
// an integer or float field only when it fits that field exactly.
namespace sonara {

using OrderedJSON = nlohmann::ordered_json;
using CodingPath = std::vector<std::string>;

// The dotted text of a coding path, array positions as "Index 3".
std::string describeCodingPath(const CodingPath& path);

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
};

// A value the encoder refuses (a number that is not finite).
class EncodingError : public std::runtime_error {
public:
    EncodingError(CodingPath codingPath, std::string debugDescription);

    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    CodingPath codingPath_;
    std::string debugDescription_;
};

// Parses a document; text that is not JSON is a dataCorrupted error.
OrderedJSON parseJSON(std::string_view text);

// One value of a document being read, with the path that led to it for error reports. It refers to
// the document, which must outlive it.
class JSONReader {
public:
    explicit JSONReader(const OrderedJSON& value, CodingPath codingPath = {});

    const OrderedJSON& value() const { return *value_; }
    const CodingPath& codingPath() const { return codingPath_; }
    bool isNull() const { return value_->is_null(); }

    // The value under a key that must be present (null is present: it fails as a value later).
    JSONReader operator[](std::string_view key) const;
    // The value under an optional key; absent and null both give nothing.
    std::optional<JSONReader> optional(std::string_view key) const;
    bool contains(std::string_view key) const;
    // The object's keys, in document order.
    std::vector<std::string> keys() const;
    std::vector<JSONReader> elements() const;

    bool boolean() const;
    std::string string() const;
    std::int64_t int64() const;
    float float32() const;
    double float64() const;

    std::vector<std::int64_t> int64Array() const;
    std::vector<float> float32Array() const;
    std::vector<std::string> stringArray() const;

    [[noreturn]] void failTypeMismatch(std::string_view expected) const;
    [[noreturn]] void failDataCorrupted(std::string debugDescription) const;

private:
    const OrderedJSON& requireObject() const;
    const OrderedJSON& requireNumber(std::string_view expected) const;

    const OrderedJSON* value_;
    CodingPath codingPath_;
};

// Number encoders that refuse non-finite values. A float is written as the shortest decimal that
// reads back as the same float, so 0.2f appears as 0.2.
OrderedJSON encodeFloat(float value, const CodingPath& codingPath);
OrderedJSON encodeDouble(double value, const CodingPath& codingPath);
OrderedJSON encodeFloatArray(const std::vector<float>& values, const CodingPath& codingPath);
OrderedJSON encodeInt64Array(const std::vector<std::int64_t>& values);

// `path` with one more key.
CodingPath appending(const CodingPath& path, std::string key);
// `path` with one more array position.
CodingPath appending(const CodingPath& path, std::size_t index);

}  // namespace sonara
