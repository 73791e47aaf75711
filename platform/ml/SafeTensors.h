#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

// One tensor of a weights file, pointing into the file's mapping.
struct TensorData {
    std::string name;
    DataType dataType = DataType::float32;
    Shape shape;
    const std::byte* bytes = nullptr;
    std::size_t byteCount = 0;

    std::int64_t count() const { return static_cast<std::int64_t>(byteCount / elementSize(dataType)); }

    template <typename T>
    std::span<const T> values() const {
        if (dataTypeOf<T>() != dataType) throw ModelLoadError("Tensor " + name + " is not of the requested type");
        return {reinterpret_cast<const T*>(bytes), byteCount / sizeof(T)};
    }
};

// A safetensors weights file, mapped read-only. The file comes from a download and is untrusted:
// opening validates the header length, the JSON header, every dtype and shape (overflow-checked) and
// every data offset, and reports any problem as a ModelLoadError naming the file.
class SafeTensors : public std::enable_shared_from_this<SafeTensors> {
public:
    // Header JSON larger than this is refused before it is parsed.
    static constexpr std::uint64_t maxHeaderBytes = 100u << 20;

    static std::shared_ptr<const SafeTensors> open(const std::filesystem::path& path);

    SafeTensors(const SafeTensors&) = delete;
    SafeTensors& operator=(const SafeTensors&) = delete;
    ~SafeTensors();

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    std::vector<std::string> names() const;

    // Nothing when the file has no tensor of that name.
    const TensorData* find(std::string_view name) const;

    // The tensor, which must exist with exactly this type and shape; otherwise a ModelLoadError
    // naming the file and the tensor.
    const TensorData& require(std::string_view name, DataType dataType, const Shape& shape) const;

private:
    SafeTensors() = default;
    [[noreturn]] void fail(const std::string& problem) const;
    void parseHeader(std::string_view header, std::size_t dataOffset);

    std::filesystem::path path_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::map<std::string, TensorData, std::less<>> tensors_;
    std::map<std::string, std::string> metadata_;
};

// The safetensors dtype names of our element types: "F16", "F32", "I32", "BF16".
std::string_view safeTensorsDtype(DataType type);

}  // namespace platform::ml
