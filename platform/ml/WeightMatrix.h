#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/ml/DataType.h"
#include "platform/ml/SafeTensors.h"

namespace platform::ml {

// A row-major weight matrix in the type its file stores it in (float16, bfloat16 or float32), read in
// place from the file's mapping, which it keeps alive: loading copies and converts nothing, and a 16-bit
// model takes half the memory and half the memory traffic of a widened one. Its rows may come from
// several tensors of one width, one after another (a block's query, key and value projections make one
// matrix).
class WeightMatrix {
public:
    WeightMatrix() = default;
    explicit WeightMatrix(std::size_t columns) : columns_(columns) {}

    // Adds the tensor's rows below the others; each tensor keeps its own element type.
    void append(std::shared_ptr<const SafeTensors> file, const TensorData& tensor);

    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    std::size_t bytes() const { return bytes_; }

    // y[r - begin] += row r . x for every row r in [begin, end).
    void dotRows(std::size_t begin, std::size_t end, const float* x, float* y) const;
    // Rows [begin, end) as floats, one after another, into `out`.
    void widenRows(std::size_t begin, std::size_t end, float* out) const;

    // Where row r starts, and its element type.
    struct Row {
        const std::byte* data;
        DataType type;
    };
    Row row(std::size_t r) const;

    // The rows of one tensor: a float32 piece can go to sgemm as it is.
    struct Piece {
        const std::byte* data;
        DataType type;
        std::size_t firstRow;
        std::size_t rows;
    };
    const std::vector<Piece>& pieces() const { return pieces_; }

private:
    // body(piece, first row in the piece, rows, rows before them in [begin, end)) for each piece's part.
    template <typename Body>
    void forEachRun(std::size_t begin, std::size_t end, Body body) const;
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    std::size_t bytes_ = 0;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const SafeTensors>> files_;
    std::vector<std::unique_ptr<std::byte[]>> copies_;
};

}  // namespace platform::ml
