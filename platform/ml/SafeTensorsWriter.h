#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

// Writes safetensors files the loader accepts: the header is padded to 8 bytes and tensors are laid
// out widest element type first, so every tensor is aligned to its element size without gaps.
class SafeTensorsWriter {
public:
    // Copies the bytes; throws MultiArrayError when they do not fill the shape exactly.
    void add(std::string name, DataType dataType, Shape shape, std::span<const std::byte> bytes);

    template <typename T>
    void add(std::string name, Shape shape, std::span<const T> values) {
        add(std::move(name), dataTypeOf<T>(), std::move(shape), std::as_bytes(values));
    }

    void setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

    // The whole file as bytes.
    std::vector<std::byte> serialize() const;

    // Throws std::runtime_error when the file cannot be written.
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        DataType dataType;
        Shape shape;
        std::vector<std::byte> bytes;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace platform::ml
