#include "platform/ml/ParallelKernels.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/ml/PanelProduct.h"

namespace platform::ml::parallel {
namespace {

std::size_t divideUp(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Products below this many multiply-adds cost less than waking the pool.
constexpr std::size_t smallProduct = std::size_t{1} << 18;

}  // namespace

void gemm(ThreadPool& pool, Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k,
          float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc) {
    // Tiles of a fixed size, whatever the thread count: sgemm's sums for an element may come out differently
    // in a tile of another shape, and a result must not depend on how many threads computed it. Each tile's
    // sgemm packs its rows of A and its columns of B again, a few per cent of its work at this size.
    constexpr std::size_t tileRows = 128, tileColumns = 256;
    if (m * n * k < smallProduct || (m <= tileRows && n <= tileColumns)) {
        return kernels::gemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    }
    const std::size_t rowTiles = divideUp(m, tileRows), colTiles = divideUp(n, tileColumns);
    pool.parallelFor(rowTiles * colTiles, [&](std::size_t tile, std::size_t) {
        const std::size_t i = (tile / colTiles) * tileRows, j = (tile % colTiles) * tileColumns;
        const std::size_t rows = std::min(tileRows, m - i), cols = std::min(tileColumns, n - j);
        const float* aTile = transA == Transpose::no ? a + i * lda : a + i;
        const float* bTile = transB == Transpose::no ? b + j : b + j * ldb;
        kernels::gemm(transA, transB, rows, cols, k, alpha, aTile, lda, bTile, ldb, beta, c + i * ldc + j, ldc);
    });
}

ThreadPool::Pending startPackingPanels(ThreadPool& pool, const WeightMatrix& matrix, std::size_t firstPanel,
                                       std::size_t lastPanel, std::vector<float>& panels) {
    const std::size_t inputs = matrix.columns(), outputs = matrix.rows();
    panels.resize((lastPanel - firstPanel) * kernels::panelWidth * inputs);
    const auto set = bestInstructionSet();
    auto pack = [&matrix, &panels, set, inputs, outputs, firstPanel](std::size_t index, std::size_t) {
        const std::size_t panel = firstPanel + index, first = panel * kernels::panelWidth;
        const std::size_t rowCount = std::min(outputs, first + kernels::panelWidth) - first;
        const std::byte* rows[kernels::panelWidth];
        const DataType type = matrix.row(first).type;
        bool oneType = true;
        for (std::size_t c = 0; c < rowCount; ++c) {
            const auto row = matrix.row(first + c);
            rows[c] = row.data;
            oneType = oneType && row.type == type;
        }
        float* target = panels.data() + index * kernels::panelWidth * inputs;
        if (oneType) return kernels::packPanel(set, type, rows, rowCount, inputs, target);
        // A panel across tensors of different types: widened first.
        thread_local std::vector<float> widened;
        widened.resize(rowCount * inputs);
        matrix.widenRows(first, first + rowCount, widened.data());
        for (std::size_t c = 0; c < rowCount; ++c) rows[c] = reinterpret_cast<const std::byte*>(&widened[c * inputs]);
        kernels::packPanel(set, DataType::float32, rows, rowCount, inputs, target);
    };
    return pool.start(lastPanel - firstPanel, pack);
}

void packPanels(ThreadPool& pool, const WeightMatrix& matrix, std::vector<float>& panels) {
    startPackingPanels(pool, matrix, 0, kernels::panelCount(matrix.rows()), panels).wait();
}

namespace {

// The pieces of work a panel product is cut into.
struct ProductPieces {
    std::size_t count = 0;
    ThreadPool::Body body;
};

ProductPieces productPieces(const ThreadPool& pool, const kernels::PanelOperands& operands, std::size_t rows) {
    const std::size_t count = kernels::panelCount(operands.outputs);
    if (rows == 0 || count == 0) return {};
    const std::size_t threads = pool.concurrency();
    const auto set = bestInstructionSet();
    const std::size_t tileRows = kernels::panelTileRowsFor(set);
    const std::size_t tiles = divideUp(rows, tileRows);
    if (tiles >= 4 * threads) {
        // Row blocks of whole kernel tiles, each over every panel, handed out largest first: a block takes
        // what is left divided by twice the thread count, so the last ones are small and the threads end
        // together even when the machine's other work slows some of them. Blocks cost nothing to add (the
        // activations are read in place); each reads the panels once.
        constexpr std::size_t smallestBlock = 2, maxBlocks = 256;
        std::vector<std::size_t> starts;
        for (std::size_t tile = 0; tile < tiles;) {
            starts.push_back(tile);
            const std::size_t left = tiles - tile;
            tile += starts.size() == maxBlocks ? left : std::max(smallestBlock, divideUp(left, 2 * threads));
        }
        starts.push_back(tiles);
        const std::size_t blocks = starts.size() - 1;
        return {blocks,
                [operands, set, tileRows, rows, count, starts = std::move(starts)](std::size_t block, std::size_t) {
                    const std::size_t first = starts[block] * tileRows;
                    const std::size_t end = std::min(rows, starts[block + 1] * tileRows);
                    kernels::panelProduct(set, operands, first, end - first, 0, count);
                }};
    }
    // Few rows: the panels are split into groups as well, for about two tasks per thread; each group
    // reads its rows' activations again.
    const std::size_t tasks = 2 * threads;
    const std::size_t rowBlocks = std::clamp<std::size_t>(rows / (4 * tileRows), 1, tasks);
    const std::size_t blockRows = divideUp(divideUp(rows, rowBlocks), tileRows) * tileRows;
    const std::size_t groupPanels = divideUp(count, std::clamp<std::size_t>(divideUp(tasks, rowBlocks), 1, count));
    const std::size_t groups = divideUp(count, groupPanels);
    return {divideUp(rows, blockRows) * groups,
            [operands, set, rows, count, blockRows, groupPanels, groups](std::size_t task, std::size_t) {
                const std::size_t r = (task / groups) * blockRows, p = (task % groups) * groupPanels;
                kernels::panelProduct(set, operands, r, std::min(blockRows, rows - r), p,
                                      std::min(count, p + groupPanels));
            }};
}

}  // namespace

void panelProduct(ThreadPool& pool, const kernels::PanelOperands& operands, std::size_t rows) {
    const auto pieces = productPieces(pool, operands, rows);
    if (pieces.count > 0) pool.parallelFor(pieces.count, pieces.body);
}

ThreadPool::Pending startPanelProduct(ThreadPool& pool, const kernels::PanelOperands& operands, std::size_t rows) {
    auto pieces = productPieces(pool, operands, rows);
    return pool.start(pieces.count, std::move(pieces.body));
}

void geluRows(ThreadPool& pool, float* values, std::size_t rows, std::size_t width) {
    forRanges(pool, rows, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        kernels::gelu(values + begin * width, (end - begin) * width);
    });
}

void dotRows(ThreadPool& pool, const WeightMatrix& matrix, const float* x, float* y) {
    const std::size_t rows = matrix.rows();
    if (rows == 0) return;
    // A block below this many bytes costs more to hand out than to read.
    constexpr std::size_t smallestBlock = std::size_t{16} << 10;
    const std::size_t rowBytes = std::max<std::size_t>(matrix.bytes() / rows, 1);
    forRanges(pool, rows, divideUp(smallestBlock, rowBytes),
              [&](std::size_t begin, std::size_t end, std::size_t) { matrix.dotRows(begin, end, x, y + begin); });
}

void forRanges(ThreadPool& pool, std::size_t count, std::size_t grain,
               const std::function<void(std::size_t begin, std::size_t end, std::size_t slot)>& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    // No more blocks than a few per thread, no smaller than the grain.
    const std::size_t blocks = std::clamp<std::size_t>(divideUp(count, grain), 1, 4 * pool.concurrency());
    const std::size_t each = divideUp(count, blocks);
    pool.parallelFor(divideUp(count, each), [&](std::size_t block, std::size_t slot) {
        const std::size_t begin = block * each;
        body(begin, std::min(count, begin + each), slot);
    });
}

}  // namespace platform::ml::parallel
