/*
 * Implements arrays whose handles share one reference-counted, aligned block. The constructor
 * validates the shape, derives the strides and only then allocates; offset() relies on those
 * strides to turn a multi-index into a flat position, and clone() goes through the same
 * constructor to get a separate block.
 */
#include "platform/ml/MultiArray.h"

#include <cstring>
#include <limits>
#include <new>

namespace platform::ml {
namespace {

std::atomic<std::uint64_t> nextStorageId{1};

}  // namespace

// Leaves count untouched on failure. An empty shape gives 1, the empty product, and a zero
// dimension gives 0.
bool elementCount(std::span<const std::int64_t> shape, std::int64_t& count) {
    std::int64_t product = 1;
    for (auto dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(product, dimension, &product)) return false;
    }
    count = product;
    return true;
}

std::string describe(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Relaxed order is enough, as the id only has to be unique and orders no other memory.
MultiArray::Storage::Storage(std::size_t size) : id(nextStorageId.fetch_add(1, std::memory_order_relaxed)) {
    // Rounds up to whole 64-byte units: 100 bytes become 128. A size of 0 stays 0 here and gets
    // one unit below.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    bytes = ::operator new (rounded == 0 ? alignment : rounded, std::align_val_t{alignment});
    std::memset(bytes, 0, rounded == 0 ? alignment : rounded);
}

// Memory from the aligned operator new must be released with the same alignment.
MultiArray::Storage::~Storage() { ::operator delete (bytes, std::align_val_t{alignment}); }

MultiArray::MultiArray(Shape shape, DataType dataType) : shape_(std::move(shape)), dataType_(dataType) {
    if (shape_.empty()) throw MultiArrayError("A multi-array needs at least one dimension");
    if (dataType_ == DataType::bfloat16) throw MultiArrayError("Multi-arrays hold float16, float32 or int32 values");
    std::int64_t bytes = 0;
    // The order matters: count_ is set only if elementCount succeeds, and the byte size is
    // compared only if it did not overflow. Exactly 2^40 bytes still passes.
    if (!elementCount(shape_, count_) ||
        __builtin_mul_overflow(count_, static_cast<std::int64_t>(elementSize(dataType_)), &bytes) ||
        bytes > (std::int64_t{1} << 40)) {
        throw MultiArrayError("Invalid multi-array shape " + describe(shape_));
    }
    strides_.assign(shape_.size(), 1);
    // Works from the last dimension, whose stride is 1, to the first: [1, 80, 1, 3000] gives
    // strides [240000, 3000, 3000, 1].
    for (std::size_t i = shape_.size() - 1; i > 0; --i) strides_[i - 1] = strides_[i] * shape_[i];
    storage_ = std::make_shared<Storage>(static_cast<std::size_t>(bytes));
}

double MultiArray::widened(std::int64_t flatIndex) const {
    if (flatIndex < 0 || flatIndex >= count_) return std::numeric_limits<double>::quiet_NaN();
    const auto i = static_cast<std::size_t>(flatIndex);
    switch (dataType_) {
        case DataType::float16: return static_cast<const Half*>(rawData())[i].toFloat();
        case DataType::float32: return static_cast<const float*>(rawData())[i];
        case DataType::int32: return static_cast<const std::int32_t*>(rawData())[i];
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// For the shape [1, 80, 1, 3000], index [0, 2, 0, 5] gives 2 * 3000 + 5 = 6005. The rank is
// checked first, so the loop stays within shape_ and strides_.
std::int64_t MultiArray::offset(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size()) {
        throw MultiArrayError("Index " + describe(index) + " has " + std::to_string(index.size()) +
                              " positions for a multi-array of shape " + describe(shape_));
    }
    std::int64_t position = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i]) {
            throw MultiArrayError("Index " + describe(index) + " lies outside the shape " + describe(shape_));
        }
        position += index[i] * strides_[i];
    }
    return position;
}

// The copy has a new id and starts at version 0, since the bytes are written without touch().
MultiArray MultiArray::clone() const {
    MultiArray copy(shape_, dataType_);
    std::memcpy(copy.storage_->bytes, storage_->bytes, byteCount());
    return copy;
}

void MultiArray::throwTypeMismatch(DataType requested) const {
    throw MultiArrayError("Element type " + std::string(name(requested)) + " does not match the multi-array's " +
                          std::string(name(dataType_)));
}

}  // namespace platform::ml
