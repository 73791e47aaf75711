#include "platform/ml/PanelProduct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/ml/VectorMath.h"
#include "platform/ml/WeightLoads.h"

namespace platform::ml::kernels {
namespace {

// Inputs per pass over a panel: 192 of them make a 24 KB slice of the panel, which stays in the
// first-level cache beside a tile's activations while every row tile of the block runs past it.
constexpr std::size_t depthBlock = 192;

// How a tile writes its sums: masks for the two vectors of a panel's outputs (fewer at a last, partial
// panel), the scale, whether it adds to the output, and what it adds and applies (on the first and the
// last pass over the inputs).
struct TileStore {
    __mmask16 low, high;
    float scale;
    const float* rowScales;  // the tile's first row's, or null
    bool accumulate;
    const float* prefetch;  // the slice of panel rows the next panel's tiles read, or null
    const float* bias;      // the panel's first output's, or null
    bool gelu;
};

template <std::size_t Rows>
PARLO_AVX512 void avx512Tile(const float* x, std::size_t ldx, const float* panel, std::size_t rowStride,
                             std::size_t depth, float* y, std::size_t ldy, const TileStore& store) {
    __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
        lo[r] = hi[r] = _mm512_setzero_ps();
        // The outputs, last written by another thread's pass, are on their way while the sums run.
        _mm_prefetch(reinterpret_cast<const char*>(y + r * ldy), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(y + r * ldy + 16), _MM_HINT_T0);
    }
    for (std::size_t i = 0; i < depth; ++i) {
        const __m512 w0 = _mm512_loadu_ps(panel + i * rowStride);
        const __m512 w1 = _mm512_loadu_ps(panel + i * rowStride + 16);
        if (store.prefetch != nullptr) {
            _mm_prefetch(reinterpret_cast<const char*>(store.prefetch + i * rowStride), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(store.prefetch + i * rowStride + 16), _MM_HINT_T1);
        }
#pragma GCC unroll 16
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m512 a = _mm512_set1_ps(x[r * ldx + i]);
            lo[r] = _mm512_fmadd_ps(a, w0, lo[r]);
            hi[r] = _mm512_fmadd_ps(a, w1, hi[r]);
        }
    }
    const __m512 scale = _mm512_set1_ps(store.scale);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < Rows; ++r) {
        float* out = y + r * ldy;
        const __m512 rowScale = store.rowScales == nullptr ? scale
                                                           : _mm512_mul_ps(scale, _mm512_set1_ps(store.rowScales[r]));
        __m512 first = _mm512_mul_ps(lo[r], rowScale), second = _mm512_mul_ps(hi[r], rowScale);
        if (store.accumulate) {
            first = _mm512_add_ps(_mm512_maskz_loadu_ps(store.low, out), first);
            second = _mm512_add_ps(_mm512_maskz_loadu_ps(store.high, out + 16), second);
        }
        if (store.bias != nullptr) {
            first = _mm512_add_ps(_mm512_maskz_loadu_ps(store.low, store.bias), first);
            second = _mm512_add_ps(_mm512_maskz_loadu_ps(store.high, store.bias + 16), second);
        }
        if (store.gelu) {
            first = vector512::gelu(first);
            second = vector512::gelu(second);
        }
        _mm512_mask_storeu_ps(out, store.low, first);
        _mm512_mask_storeu_ps(out + 16, store.high, second);
    }
}

using Tile = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t,
                      const TileStore&);

template <std::size_t... Rows>
constexpr std::array<Tile, sizeof...(Rows)> tilesFor(std::index_sequence<Rows...>) {
    return {&avx512Tile<Rows>...};
}

// tiles[r] handles r rows; tiles[0] is never called.
constexpr auto tiles = tilesFor(std::make_index_sequence<panelTileRows + 1>{});

// One panel's outputs over one slice of the inputs, for rows [0, rows) of `activations` (ldx apart) and of y.
struct PanelSlice {
    const float* activations;
    std::size_t ldx;
    bool firstSlice, lastSlice;
    std::size_t first, count;  // the panel's first output, and how many it has
    const float* slice;        // the panel's rows for these inputs
    std::size_t depth;
    const float* prefetch;  // the next slice the kernel should bring into cache, or null
};

// Runs Kernel::panel over every slice of the inputs and every panel, slice by slice. Each output's sum thus
// runs over the inputs in order, a slice at a time, whatever rows and panels a call covers.
template <typename Kernel>
void walkPanels(const PanelOperands& o, std::size_t firstRow, std::size_t rows, std::size_t firstPanel,
                std::size_t lastPanel) {
    const float* x = o.x + firstRow * o.ldx;
    // Such rows are copied a slice at a time, 16 floats further apart than the slice is long.
    thread_local std::vector<float> copied;
    const bool copy = o.ldx % aliasingStride == 0;
    for (std::size_t from = 0; from < o.inputs; from += depthBlock) {
        const std::size_t depth = std::min(depthBlock, o.inputs - from);
        const float* activations = x + from;
        std::size_t ldx = o.ldx;
        if (copy) {
            ldx = depth + 16;
            copied.resize(rows * ldx);
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(&copied[r * ldx], x + r * o.ldx + from, depth * sizeof(float));
            activations = copied.data();
        }
        for (std::size_t p = firstPanel; p < lastPanel; ++p) {
            const std::size_t first = p * panelWidth, count = std::min(panelWidth, o.outputs - first);
            // The first tile brings the next panel's slice (or the next slice's first panel) into the
            // second-level cache: large weights come from memory, the panels of small ones are there already.
            const std::size_t nextPanel = p + 1 < lastPanel ? p + 1 : firstPanel;
            const std::size_t nextFrom = p + 1 < lastPanel ? from : from + depth;
            const float* next = nextFrom < o.inputs ? o.panels + nextPanel * o.panelStride + nextFrom * o.rowStride
                                                    : nullptr;
            const std::size_t nextDepth = next == nullptr ? 0 : std::min(depthBlock, o.inputs - nextFrom);
            Kernel::panel(o, firstRow, rows,
                          {activations, ldx, from == 0, from + depth == o.inputs, first, count,
                           o.panels + p * o.panelStride + from * o.rowStride, depth,
                           nextDepth >= depth ? next : nullptr});
        }
    }
}

struct Avx512Panels {
    PARLO_AVX512 static void panel(const PanelOperands& o, std::size_t firstRow, std::size_t rows,
                                   const PanelSlice& s) {
        TileStore store{static_cast<__mmask16>(s.count >= 16 ? 0xffff : (1u << s.count) - 1),
                        static_cast<__mmask16>(s.count <= 16   ? 0
                                               : s.count == 32 ? 0xffff
                                                               : (1u << (s.count - 16)) - 1),
                        o.scale,
                        nullptr,
                        o.accumulate || !s.firstSlice,
                        nullptr,
                        s.firstSlice && o.bias != nullptr ? o.bias + s.first : nullptr,
                        s.lastSlice && o.activation == Activation::gelu};
        float* y = o.y + firstRow * o.ldy + s.first;
        for (std::size_t r = 0; r < rows; r += panelTileRows) {
            if (o.rowScales != nullptr) store.rowScales = o.rowScales + firstRow + r;
            store.prefetch = r == 0 ? s.prefetch : nullptr;
            tiles[std::min(panelTileRows, rows - r)](s.activations + r * s.ldx, s.ldx, s.slice, o.rowStride, s.depth,
                                                     y + r * o.ldy, o.ldy, store);
        }
    }
};

// The AVX2 form: sixteen registers hold 6 rows by two vectors of 8 outputs, two for the panel row and one
// for the broadcast activation, so a tile covers half a panel. Each output's sum runs over the inputs in the
// same order, in the same slices, and is stored the same way as on AVX-512: both give the same products.
struct HalfTileStore {
    __m256i low, high;  // the outputs of the two vectors that exist (all ones), fewer at a last, partial panel
    bool whole;         // both vectors whole: plain loads and stores
    float scale;
    const float* rowScales;
    bool accumulate;
    const float* prefetch;
    const float* bias;
    bool gelu;
};

PARLO_AVX2 inline __m256 loadOutputs(const float* p, __m256i mask, bool whole) {
    return whole ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

template <std::size_t Rows>
PARLO_AVX2 void avx2Tile(const float* x, std::size_t ldx, const float* panel, std::size_t rowStride, std::size_t depth,
                         float* y, std::size_t ldy, const HalfTileStore& store) {
    __m256 lo[Rows], hi[Rows];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        lo[r] = hi[r] = _mm256_setzero_ps();
        _mm_prefetch(reinterpret_cast<const char*>(y + r * ldy), _MM_HINT_T0);
    }
    for (std::size_t i = 0; i < depth; ++i) {
        const __m256 w0 = _mm256_loadu_ps(panel + i * rowStride);
        const __m256 w1 = _mm256_loadu_ps(panel + i * rowStride + 8);
        if (store.prefetch != nullptr) {
            _mm_prefetch(reinterpret_cast<const char*>(store.prefetch + i * rowStride), _MM_HINT_T1);
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m256 a = _mm256_broadcast_ss(x + r * ldx + i);
            lo[r] = _mm256_fmadd_ps(a, w0, lo[r]);
            hi[r] = _mm256_fmadd_ps(a, w1, hi[r]);
        }
    }
    const __m256 scale = _mm256_set1_ps(store.scale);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        float* out = y + r * ldy;
        const __m256 rowScale = store.rowScales == nullptr ? scale
                                                           : _mm256_mul_ps(scale, _mm256_set1_ps(store.rowScales[r]));
        __m256 first = _mm256_mul_ps(lo[r], rowScale), second = _mm256_mul_ps(hi[r], rowScale);
        if (store.accumulate) {
            first = _mm256_add_ps(loadOutputs(out, store.low, store.whole), first);
            second = _mm256_add_ps(loadOutputs(out + 8, store.high, store.whole), second);
        }
        if (store.bias != nullptr) {
            first = _mm256_add_ps(loadOutputs(store.bias, store.low, store.whole), first);
            second = _mm256_add_ps(loadOutputs(store.bias + 8, store.high, store.whole), second);
        }
        if (store.gelu) {
            first = vector::gelu(first);
            second = vector::gelu(second);
        }
        if (store.whole) {
            _mm256_storeu_ps(out, first);
            _mm256_storeu_ps(out + 8, second);
        } else {
            _mm256_maskstore_ps(out, store.low, first);
            _mm256_maskstore_ps(out + 8, store.high, second);
        }
    }
}

using HalfTile = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t,
                          const HalfTileStore&);

template <std::size_t... Rows>
constexpr std::array<HalfTile, sizeof...(Rows)> halfTilesFor(std::index_sequence<Rows...>) {
    return {&avx2Tile<Rows>...};
}

constexpr std::size_t avx2TileRows = panelTileRowsFor(InstructionSet::avx2);
// halfTiles[r] handles r rows; halfTiles[0] is never called.
constexpr auto halfTiles = halfTilesFor(std::make_index_sequence<avx2TileRows + 1>{});

// The first `count` of eight lanes, as a mask of all-ones lanes.
PARLO_AVX2 inline __m256i firstLanes(std::size_t count) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

struct Avx2Panels {
    PARLO_AVX2 static void panel(const PanelOperands& o, std::size_t firstRow, std::size_t rows, const PanelSlice& s) {
        float* y = o.y + firstRow * o.ldy + s.first;
        for (std::size_t half = 0; half < s.count; half += 16) {
            const std::size_t outputs = std::min<std::size_t>(16, s.count - half);
            HalfTileStore store{firstLanes(std::min<std::size_t>(outputs, 8)),
                                firstLanes(outputs > 8 ? outputs - 8 : 0),
                                outputs == 16,
                                o.scale,
                                nullptr,
                                o.accumulate || !s.firstSlice,
                                nullptr,
                                s.firstSlice && o.bias != nullptr ? o.bias + s.first + half : nullptr,
                                s.lastSlice && o.activation == Activation::gelu};
            for (std::size_t r = 0; r < rows; r += avx2TileRows) {
                if (o.rowScales != nullptr) store.rowScales = o.rowScales + firstRow + r;
                // A cache line of the next slice per row of panel: the first tile of each half brings its half.
                store.prefetch = r == 0 && s.prefetch != nullptr ? s.prefetch + half : nullptr;
                halfTiles[std::min(avx2TileRows, rows - r)](s.activations + r * s.ldx, s.ldx, s.slice + half,
                                                            o.rowStride, s.depth, y + r * o.ldy + half, o.ldy, store);
            }
        }
    }
};

void plainProduct(const PanelOperands& o, std::size_t firstRow, std::size_t rows, std::size_t firstPanel,
                  std::size_t lastPanel) {
    for (std::size_t p = firstPanel; p < lastPanel; ++p) {
        const float* panel = o.panels + p * o.panelStride;
        const std::size_t first = p * panelWidth, count = std::min(panelWidth, o.outputs - first);
        for (std::size_t r = firstRow; r < firstRow + rows; ++r) {
            for (std::size_t c = 0; c < count; ++c) {
                float sum = 0;
                for (std::size_t i = 0; i < o.inputs; ++i) sum += o.x[r * o.ldx + i] * panel[i * o.rowStride + c];
                float& out = o.y[r * o.ldy + first + c];
                const float scale = o.rowScales == nullptr ? o.scale : o.scale * o.rowScales[r];
                out = scale * sum + (o.accumulate ? out : 0.0f) + (o.bias != nullptr ? o.bias[first + c] : 0.0f);
                if (o.activation == Activation::gelu) out = 0.5f * out * (1.0f + std::erf(out * 0.70710678118654752f));
            }
        }
    }
}

template <typename T>
void plainPack(const std::byte* const* rows, std::size_t count, std::size_t inputs, std::size_t from, float* panel) {
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t i = from; i < inputs; ++i) {
            panel[i * panelWidth + c] = weights::element(static_cast<const T*>(nullptr), rows[c] + i * sizeof(T));
        }
    }
}

// GCC 12 takes the undefined vector its unpack intrinsics start from for an uninitialised one (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// r[c] holds 16 inputs of output c; afterwards r[i] holds input i of the 16 outputs.
PARLO_AVX512 inline void transpose16(__m512 (&r)[16]) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
        const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
        r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    for (int half = 0; half < 16; half += 8) {
        for (int i = 0; i < 4; ++i) {
            t[half + i] = _mm512_shuffle_f32x4(r[half + i], r[half + i + 4], 0x88);
            t[half + i + 4] = _mm512_shuffle_f32x4(r[half + i], r[half + i + 4], 0xdd);
        }
    }
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A full panel: 16 inputs of 16 outputs at a time, transposed in registers.
template <typename T>
PARLO_AVX512 void avx512Pack(const std::byte* const* rows, std::size_t inputs, float* panel) {
    constexpr T* tag = nullptr;
    const std::size_t full = inputs - inputs % 16;
    for (std::size_t i = 0; i < full; i += 16) {
        for (std::size_t half = 0; half < panelWidth; half += 16) {
            __m512 r[16];
#pragma GCC unroll 16
            for (std::size_t c = 0; c < 16; ++c) r[c] = weights::load16(tag, rows[half + c] + i * sizeof(T));
            transpose16(r);
#pragma GCC unroll 16
            for (std::size_t j = 0; j < 16; ++j) _mm512_storeu_ps(panel + (i + j) * panelWidth + half, r[j]);
        }
    }
    plainPack<T>(rows, panelWidth, inputs, full, panel);
}

// r[c] holds 8 inputs of output c; afterwards r[i] holds input i of the 8 outputs.
PARLO_AVX2 inline void transpose8(__m256 (&r)[8]) {
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// A full panel: 8 inputs of 8 outputs at a time, transposed in registers.
template <typename T>
PARLO_AVX2 void avx2Pack(const std::byte* const* rows, std::size_t inputs, float* panel) {
    constexpr T* tag = nullptr;
    const std::size_t full = inputs - inputs % 8;
    for (std::size_t i = 0; i < full; i += 8) {
        for (std::size_t group = 0; group < panelWidth; group += 8) {
            __m256 r[8];
#pragma GCC unroll 8
            for (std::size_t c = 0; c < 8; ++c) r[c] = weights::load8(tag, rows[group + c] + i * sizeof(T));
            transpose8(r);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_ps(panel + (i + j) * panelWidth + group, r[j]);
        }
    }
    plainPack<T>(rows, panelWidth, inputs, full, panel);
}

template <typename T>
void packWith(InstructionSet set, const std::byte* const* rows, std::size_t count, std::size_t inputs, float* panel) {
    if (set == InstructionSet::avx512 && count == panelWidth) return avx512Pack<T>(rows, inputs, panel);
    if (set == InstructionSet::avx2 && count == panelWidth) return avx2Pack<T>(rows, inputs, panel);
    if (count < panelWidth) std::memset(panel, 0, inputs * panelWidth * sizeof(float));
    plainPack<T>(rows, count, inputs, 0, panel);
}

}  // namespace

void packPanel(InstructionSet set, DataType type, const std::byte* const* rows, std::size_t count, std::size_t inputs,
               float* panel) {
    switch (type) {
        case DataType::float16: return packWith<Half>(set, rows, count, inputs, panel);
        case DataType::bfloat16: return packWith<weights::BFloat16>(set, rows, count, inputs, panel);
        case DataType::float32: return packWith<float>(set, rows, count, inputs, panel);
        case DataType::int32: break;
    }
    throw std::invalid_argument("packPanel: weights must be float16, bfloat16 or float32");
}

void panelProduct(InstructionSet set, const PanelOperands& operands, std::size_t firstRow, std::size_t rows,
                  std::size_t firstPanel, std::size_t lastPanel) {
    if (set == InstructionSet::avx512) return walkPanels<Avx512Panels>(operands, firstRow, rows, firstPanel, lastPanel);
    if (set == InstructionSet::avx2) return walkPanels<Avx2Panels>(operands, firstRow, rows, firstPanel, lastPanel);
    plainProduct(operands, firstRow, rows, firstPanel, lastPanel);
}

}  // namespace platform::ml::kernels
