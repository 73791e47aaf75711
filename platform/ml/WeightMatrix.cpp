/*
 * Stacks tensors of one width into a single matrix by recording where each one's rows lie.
 * Appending adds a piece that starts at the current row count, so pieces stay in row order without
 * gaps. Products and widening split a row range at piece boundaries and pass each part to the
 * kernels with that piece's type. The matrix holds on to the files and any aligned copies, because
 * pieces are bare pointers into them.
 */
#include "platform/ml/WeightMatrix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/ml/WeightKernels.h"

namespace platform::ml {

void WeightMatrix::append(std::shared_ptr<const SafeTensors> file, const TensorData& tensor) {
    // The divisor is at least 1, so a matrix made without a width does not divide by zero. With 4
    // columns, 12 elements make 3 rows.
    const std::size_t rows = static_cast<std::size_t>(tensor.count()) / std::max<std::size_t>(columns_, 1);
    const std::byte* data = tensor.bytes;
    if (tensor.dataType == DataType::float32 && reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
        // sgemm reads float32 pieces as floats, which must be aligned; float16 is read byte-wise.
        auto copy = std::make_unique<std::byte[]>(tensor.byteCount);
        std::memcpy(copy.get(), data, tensor.byteCount);
        // The piece points into the heap block, which stays put when copies_ grows and moves its
        // owners.
        data = copies_.emplace_back(std::move(copy)).get();
    }
    pieces_.push_back({data, tensor.dataType, rows_, rows});
    rows_ += rows;
    bytes_ += tensor.byteCount;
    // Several tensors often share a file, so it is held once; the search must come before the move
    // empties the pointer.
    if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(std::move(file));
}

template <typename Body>
void WeightMatrix::forEachRun(std::size_t begin, std::size_t end, Body body) const {
    for (const auto& piece : pieces_) {
        // With two pieces of 4 rows and the range [2, 6), the calls are (row 2, count 2, offset 0)
        // and (row 0, count 2, offset 2). A piece outside the range gets first >= last and is
        // skipped.
        const std::size_t first = std::max(begin, piece.firstRow), last = std::min(end, piece.firstRow + piece.rows);
        if (first < last) body(piece, first - piece.firstRow, last - first, first - begin);
    }
}

WeightMatrix::Row WeightMatrix::row(std::size_t r) const {
    for (const auto& piece : pieces_) {
        // Pieces are in row order, so the first one ending past r holds it.
        if (r < piece.firstRow + piece.rows) {
            return {piece.data + (r - piece.firstRow) * columns_ * elementSize(piece.type), piece.type};
        }
    }
    throw std::out_of_range("WeightMatrix: no row " + std::to_string(r));
}

void WeightMatrix::dotRows(std::size_t begin, std::size_t end, const float* x, float* y) const {
    forEachRun(begin, end, [&](const Piece& piece, std::size_t row, std::size_t count, std::size_t offset) {
        const std::size_t rowBytes = columns_ * elementSize(piece.type);
        kernels::dotRows(piece.type, piece.data + row * rowBytes, count, columns_, x, y + offset);
    });
}

void WeightMatrix::widenRows(std::size_t begin, std::size_t end, float* out) const {
    forEachRun(begin, end, [&](const Piece& piece, std::size_t row, std::size_t count, std::size_t offset) {
        const std::size_t rowBytes = columns_ * elementSize(piece.type);
        kernels::widen(piece.type, piece.data + row * rowBytes, count * columns_, out + offset * columns_);
    });
}

}  // namespace platform::ml
