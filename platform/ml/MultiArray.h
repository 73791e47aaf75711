#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

using Shape = std::vector<std::int64_t>;

// The element count of a shape, overflow-checked; nothing for a negative dimension or an overflow.
bool elementCount(std::span<const std::int64_t> shape, std::int64_t& count);

// "[1, 80, 1, 3000]"
std::string describe(std::span<const std::int64_t> shape);

// A dense row-major array of one element type: no row padding, 64-byte aligned, zero-initialised.
// Copies share the storage (a copy is another handle to the same elements); clone() makes new storage.
// Every storage has a process-unique id, and a version that moves on every mutable access, so a
// consumer can tell whether the contents it derived something from may have changed.
class MultiArray {
public:
    static constexpr std::size_t alignment = 64;

    // Throws MultiArrayError for an empty shape, a negative dimension or a size that overflows.
    MultiArray(Shape shape, DataType dataType);

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    DataType dataType() const { return dataType_; }
    std::size_t rank() const { return shape_.size(); }
    std::int64_t count() const { return count_; }
    std::size_t byteCount() const { return static_cast<std::size_t>(count_) * elementSize(dataType_); }

    std::uint64_t id() const { return storage_->id; }
    std::uint64_t version() const { return storage_->version.load(std::memory_order_acquire); }
    // Expires when the last handle to this storage is gone.
    std::weak_ptr<const void> lifetime() const { return storage_; }

    const void* rawData() const { return storage_->bytes; }
    void* mutableRawData() {
        touch();
        return storage_->bytes;
    }

    // Typed views; throw MultiArrayError when T is not the element type.
    template <typename T>
    std::span<const T> data() const {
        checkType<T>();
        return {static_cast<const T*>(rawData()), static_cast<std::size_t>(count_)};
    }
    template <typename T>
    std::span<T> mutableData() {
        checkType<T>();
        return {static_cast<T*>(mutableRawData()), static_cast<std::size_t>(count_)};
    }

    // The element offset of a full multi-index; throws MultiArrayError unless it lies inside the shape.
    std::int64_t offset(std::span<const std::int64_t> index) const;

    template <typename T>
    T at(std::span<const std::int64_t> index) const {
        return data<T>()[static_cast<std::size_t>(offset(index))];
    }
    // The element at a flat index widened to double, whatever the element type; NaN outside the array.
    double widened(std::int64_t flatIndex) const;

    template <typename T>
    void set(std::span<const std::int64_t> index, T value) {
        const auto position = static_cast<std::size_t>(offset(index));
        mutableData<T>()[position] = value;
    }

    template <typename T>
    void fill(T value) {
        for (auto& element : mutableData<T>()) element = value;
    }

    // A deep copy with storage of its own.
    MultiArray clone() const;

    // True when both handles share one storage.
    bool sharesStorageWith(const MultiArray& other) const { return storage_ == other.storage_; }

private:
    struct Storage {
        explicit Storage(std::size_t bytes);
        ~Storage();
        Storage(const Storage&) = delete;
        Storage& operator=(const Storage&) = delete;

        void* bytes = nullptr;
        std::uint64_t id = 0;
        std::atomic<std::uint64_t> version{0};
    };

    template <typename T>
    void checkType() const {
        if (dataTypeOf<T>() != dataType_) throwTypeMismatch(dataTypeOf<T>());
    }
    [[noreturn]] void throwTypeMismatch(DataType requested) const;
    void touch() { storage_->version.fetch_add(1, std::memory_order_acq_rel); }

    Shape shape_;
    Shape strides_;
    DataType dataType_;
    std::int64_t count_ = 0;
    std::shared_ptr<Storage> storage_;
};

}  // namespace platform::ml
