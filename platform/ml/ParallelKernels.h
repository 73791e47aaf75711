#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/ml/Kernels.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightMatrix.h"

// The large kernels spread over the thread pool in independent tiles, each tile a single-threaded call.
namespace platform::ml::parallel {

using kernels::Transpose;

// kernels::gemm, the output cut into row and column tiles of a fixed size.
void gemm(ThreadPool& pool, Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k,
          float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc);

// The matrix's rows packed into panels for the panel product (`panels` resized to fit), a panel per task;
// startPackingPanels leaves them to be waited for, and packs panels [firstPanel, lastPanel) alone. The
// matrix and the panels must outlive the wait.
void packPanels(ThreadPool& pool, const WeightMatrix& matrix, std::vector<float>& panels);
ThreadPool::Pending startPackingPanels(ThreadPool& pool, const WeightMatrix& matrix, std::size_t firstPanel,
                                       std::size_t lastPanel, std::vector<float>& panels);

// GELU over `rows` rows of `width` values, in row ranges.
void geluRows(ThreadPool& pool, float* values, std::size_t rows, std::size_t width);

// kernels::panelProduct for `rows` rows of x, cut into row blocks and panel groups; startPanelProduct
// leaves it to be waited for (what the operands point to must outlive the wait).
void panelProduct(ThreadPool& pool, const kernels::PanelOperands& operands, std::size_t rows);
ThreadPool::Pending startPanelProduct(ThreadPool& pool, const kernels::PanelOperands& operands, std::size_t rows);

// y[i] += row i of the matrix . x, the rows cut into blocks of a few kilobytes, a few per thread: a
// decoding step's products are memory-bound, so every thread streams its share.
void dotRows(ThreadPool& pool, const WeightMatrix& matrix, const float* x, float* y);

// body(begin, end, slot) over consecutive blocks of about `grain` items covering [0, count).
void forRanges(ThreadPool& pool, std::size_t count, std::size_t grain,
               const std::function<void(std::size_t begin, std::size_t end, std::size_t slot)>& body);

}  // namespace platform::ml::parallel
