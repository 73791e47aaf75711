/*
 * Maps a weights file read-only and turns its JSON header into a table of tensors that point
 * straight into the mapping, without copying their data. Opening runs in a fixed order: map the
 * file, decode the header length, parse and check each entry, then check that no two tensors
 * overlap. Lookups afterwards only read the finished table. The byte pointers in TensorData stay
 * valid only while the SafeTensors object that owns the mapping is alive, so whoever keeps such a
 * pointer must also keep the shared_ptr.
 */
#include "platform/ml/SafeTensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/sys/RegularFile.h"

namespace platform::ml {
namespace {

using Json = nlohmann::json;

[[noreturn]] void failLoad(const std::filesystem::path& file, const std::string& problem) {
    throw ModelLoadError(file.string() + ": " + problem);
}

// Accepts only numbers the JSON parser stored as unsigned integers, so -1, 2.0 and "3" are all
// refused. On refusal `out` keeps its old value.
bool readUnsigned(const Json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;
    out = value.get<std::uint64_t>();
    return true;
}

// One header entry, checked against the mapped data that starts at `data` and holds `dataSize` bytes.
TensorData parseTensor(const std::filesystem::path& file, const std::string& name, const Json& entry,
                       const std::byte* data, std::uint64_t dataSize) {
    const std::string where = "tensor " + name + ": ";
    if (!entry.is_object()) failLoad(file, where + "the entry is not an object");
    TensorData tensor;
    tensor.name = name;
    const auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string()) failLoad(file, where + "missing dtype");
    if (dtype->get<std::string>() == safeTensorsDtype(DataType::bfloat16)) {
        tensor.dataType = DataType::bfloat16;
    } else if (!dataTypeFromName(dtype->get<std::string>(), tensor.dataType, safeTensorsDtype)) {
        failLoad(file, where + "unsupported dtype " + dtype->get<std::string>());
    }
    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) failLoad(file, where + "missing shape");
    for (const auto& dimension : *shape) {
        std::uint64_t value = 0;
        // The cap of 2^62 keeps the cast below from turning a huge value negative. It bounds one
        // dimension only; the product of all dimensions is checked by elementCount() further down.
        if (!readUnsigned(dimension, value) || value > (std::uint64_t{1} << 62))
            failLoad(file, where + "invalid shape");
        tensor.shape.push_back(static_cast<std::int64_t>(value));
    }
    const auto offsets = entry.find("data_offsets");
    std::uint64_t begin = 0, end = 0;
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 || !readUnsigned((*offsets)[0], begin) ||
        !readUnsigned((*offsets)[1], end)) {
        failLoad(file, where + "missing or invalid data_offsets");
    }
    // Testing begin > end first keeps the later end - begin from wrapping around. With 100 data
    // bytes, [60, 40] fails the first test and [40, 120] the second, while [100, 100] passes as an
    // empty range.
    if (begin > end || end > dataSize) {
        failLoad(file, where + "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                           "] lie outside the data of " + std::to_string(dataSize) + " bytes");
    }
    std::int64_t count = 0, expectedBytes = 0;
    // Both the element count and its product with the element size are checked for overflow, so
    // the comparison with data_offsets works on a true byte count. Shape [2, 3] of F32 gives 6
    // elements and 24 bytes, so the offsets must lie exactly 24 apart.
    if (!elementCount(tensor.shape, count) ||
        __builtin_mul_overflow(count, static_cast<std::int64_t>(elementSize(tensor.dataType)), &expectedBytes)) {
        failLoad(file, where + "shape " + describe(tensor.shape) + " overflows");
    }
    if (static_cast<std::uint64_t>(expectedBytes) != end - begin) {
        failLoad(file, where + "shape " + describe(tensor.shape) + " of " +
                           std::string(safeTensorsDtype(tensor.dataType)) + " needs " + std::to_string(expectedBytes) +
                           " bytes but data_offsets give " + std::to_string(end - begin));
    }
    tensor.bytes = data + begin;
    tensor.byteCount = end - begin;
    // TensorData::values() reinterprets these bytes as typed elements, which needs an aligned
    // address. The mapping starts on a page boundary, so the header length matters too: a 61-byte
    // header puts the data at 8 + 61 = 69, and an F32 tensor at offset 0 is refused because 69 % 4
    // is 1.
    if (reinterpret_cast<std::uintptr_t>(tensor.bytes) % elementSize(tensor.dataType) != 0) {
        failLoad(file, where + "data is not aligned to its element size");
    }
    return tensor;
}

// Closes the descriptor on every way out of open(), including the exceptions thrown by fail(). A
// mapping stays valid after its descriptor is closed, so the success path needs nothing more.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string_view safeTensorsDtype(DataType type) {
    switch (type) {
        case DataType::float16: return "F16";
        case DataType::float32: return "F32";
        case DataType::int32: return "I32";
        case DataType::bfloat16: return "BF16";
    }
    return "?";
}

std::shared_ptr<const SafeTensors> SafeTensors::open(const std::filesystem::path& path) {
    // The constructor is private, which rules out std::make_shared. The object exists before the
    // file is touched so that fail() can name path_, and so that its destructor releases the
    // mapping if a later step throws.
    std::shared_ptr<SafeTensors> file(new SafeTensors());
    file->path_ = path;
    std::string why;
    FileDescriptor descriptor{sys::openRegularFile(path, why)};
    if (descriptor.fd < 0) file->fail("cannot open the weights file: " + why);
    struct stat status {};
    if (::fstat(descriptor.fd, &status) != 0)
        file->fail(std::string("cannot open the weights file: ") + std::generic_category().message(errno));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Besides guarding the read of the length field, this keeps size - 8 below from wrapping and
    // keeps an empty file away from mmap, which rejects a length of zero.
    if (size < 8) file->fail("truncated: " + std::to_string(size) + " bytes, fewer than the 8-byte header length");

    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.fd, 0);
    if (mapping == MAP_FAILED)
        file->fail(std::string("cannot map the weights file: ") + std::generic_category().message(errno));
    // Recorded before any parsing: from here on a throw unmaps the file through the destructor.
    file->mapping_ = mapping;
    file->mappingSize_ = size;

    const auto* bytes = static_cast<const unsigned char*>(mapping);
    std::uint64_t headerLength = 0;
    // The length is little-endian, so the loop starts at the most significant byte, index 7. Bytes
    // 10 01 followed by six zeros (hex) give 0x0110, that is 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[i];
    // Compared with size - 8 rather than by adding 8 to headerLength, since that sum could wrap
    // for a length near 2^64 and slip through.
    if (headerLength > size - 8) {
        file->fail("header length " + std::to_string(headerLength) + " overruns the file of " + std::to_string(size) +
                   " bytes");
    }
    if (headerLength > maxHeaderBytes) file->fail("header length " + std::to_string(headerLength) + " is too large");
    const std::string_view header(reinterpret_cast<const char*>(bytes + 8), headerLength);
    file->parseHeader(header, 8 + headerLength);
    return file;
}

SafeTensors::~SafeTensors() {
    // mapping_ is still null when open() failed before or during mmap, and then there is nothing
    // to release.
    if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

void SafeTensors::fail(const std::string& problem) const { failLoad(path_, problem); }

void SafeTensors::parseHeader(std::string_view header, std::size_t dataOffset) {
    // The final false turns off parser exceptions; a syntax error yields a discarded value
    // instead, which is reported through fail() with the file's path.
    const Json json = Json::parse(header.begin(), header.end(), nullptr, false);
    if (json.is_discarded()) fail("the header is not valid JSON");
    if (!json.is_object()) fail("the header is not a JSON object");
    for (const auto& [name, entry] : json.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) fail("__metadata__ is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string()) fail("metadata value " + key + " is not a string");
                metadata_[key] = value.get<std::string>();
            }
            continue;
        }
        const auto* data = static_cast<const std::byte*>(mapping_) + dataOffset;
        tensors_.insert_or_assign(name, parseTensor(path_, name, entry, data, mappingSize_ - dataOffset));
    }
    // Each tensor owns its bytes: two sharing some would be read as each other's weights.
    std::vector<const TensorData*> byOffset;
    // Empty tensors are left out because they own no bytes and may legitimately start where
    // another tensor does.
    for (const auto& [name, tensor] : tensors_) {
        if (tensor.byteCount > 0) byOffset.push_back(&tensor);
    }
    std::sort(byOffset.begin(), byOffset.end(),
              [](const TensorData* a, const TensorData* b) { return a->bytes < b->bytes; });
    // Once sorted by start, checking neighbours is enough: if any two ranges overlap, some
    // adjacent pair does too. Ranges [0, 24) and [16, 40) fail because 16 < 24, while [0, 24) and
    // [24, 40) pass. Gaps between tensors are not reported.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        if (byOffset[i]->bytes < byOffset[i - 1]->bytes + byOffset[i - 1]->byteCount) {
            fail("tensors " + byOffset[i - 1]->name + " and " + byOffset[i]->name + " share bytes");
        }
    }
}

std::vector<std::string> SafeTensors::names() const {
    std::vector<std::string> result;
    result.reserve(tensors_.size());
    for (const auto& entry : tensors_) result.push_back(entry.first);
    return result;
}

// The map's transparent comparator allows the lookup without building a std::string. The returned
// pointer refers into tensors_, so it lives as long as this object.
const TensorData* SafeTensors::find(std::string_view name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

const TensorData& SafeTensors::require(std::string_view name, DataType dataType, const Shape& shape) const {
    const TensorData* tensor = find(name);
    if (tensor == nullptr) fail("missing tensor " + std::string(name));
    // The shape must match dimension by dimension: a stored [6] does not satisfy a request for [2,
    // 3], although both hold six elements.
    if (tensor->dataType != dataType || tensor->shape != shape) {
        fail("tensor " + std::string(name) + " is " + std::string(safeTensorsDtype(tensor->dataType)) + " " +
             describe(tensor->shape) + ", expected " + std::string(safeTensorsDtype(dataType)) + " " + describe(shape));
    }
    return *tensor;
}

}  // namespace platform::ml
