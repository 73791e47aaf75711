/*
 * Collects tensors in memory and lays them out as one safetensors image: an 8-byte length, a
 * padded JSON header, then the data. Adding a tensor checks and copies it; serializing picks one
 * layout order and walks it twice, first to assign the offsets and then to copy the bytes, so both
 * walks must use the same order.
 */
#include "platform/ml/SafeTensorsWriter.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/ml/SafeTensors.h"

namespace platform::ml {

void SafeTensorsWriter::add(std::string name, DataType dataType, Shape shape, std::span<const std::byte> bytes) {
    std::int64_t count = 0;
    if (!elementCount(shape, count) || static_cast<std::uint64_t>(count) * elementSize(dataType) != bytes.size()) {
        throw MultiArrayError("Tensor " + name + " of shape " + describe(shape) + " does not match its " +
                              std::to_string(bytes.size()) + " bytes");
    }
    entries_.push_back({std::move(name), dataType, std::move(shape), {bytes.begin(), bytes.end()}});
}

std::vector<std::byte> SafeTensorsWriter::serialize() const {
    std::vector<const Entry*> order;
    for (const auto& entry : entries_) order.push_back(&entry);
    // With element sizes 4 and 2, each offset stays a multiple of the current size: after 24 bytes
    // of float32 data a float16 tensor starts at 24. The stable sort keeps tensors of equal width
    // in the order they were added.
    std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        return elementSize(a->dataType) > elementSize(b->dataType);
    });
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata_.empty()) header["__metadata__"] = metadata_;
    std::size_t offset = 0;
    for (const Entry* entry : order) {
        header[entry->name] = {{"dtype", safeTensorsDtype(entry->dataType)},
                               {"shape", entry->shape},
                               {"data_offsets", {offset, offset + entry->bytes.size()}}};
        offset += entry->bytes.size();
    }
    std::string text = header.dump();
    // The outer % 8 makes an already aligned header get no padding: 61 characters get 3 spaces, 64
    // get none. Trailing spaces are valid JSON whitespace and count towards the stored length.
    text.append((8 - text.size() % 8) % 8, ' ');

    std::vector<std::byte> file(8 + text.size() + offset);
    const std::uint64_t length = text.size();
    // Least significant byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    std::memcpy(file.data() + 8, text.data(), text.size());
    std::byte* data = file.data() + 8 + text.size();
    for (const Entry* entry : order) {
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!entry->bytes.empty()) std::memcpy(data, entry->bytes.data(), entry->bytes.size());
        data += entry->bytes.size();
    }
    return file;
}

void SafeTensorsWriter::write(const std::filesystem::path& path) const {
    const auto bytes = serialize();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace platform::ml
