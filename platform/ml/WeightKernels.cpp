/*
 * Computes row products and widens stored weights to float, choosing code by instruction set and
 * element type. A product goes first by instruction set: the two vector sets hand the whole call
 * to their own kernels, and the plain set falls through to a choice by type. Products add into y,
 * so the caller sets its starting values, while widening overwrites its destination.
 */
#include "platform/ml/WeightKernels.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Half.h"
#include "platform/ml/VectorKernels.h"
#include "platform/ml/WeightLoads.h"

namespace platform::ml::kernels {
namespace {

using weights::BFloat16;
using weights::element;

template <typename T>
void plainRows(const std::byte* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    // Row i starts i * n elements in, counted in bytes: with n = 3 and 16-bit weights, row 2
    // starts at byte 12.
    for (std::size_t i = 0; i < rows; ++i) y[i] += weights::plainDot<T>(a + i * n * sizeof(T), x, 0, n);
}

}  // namespace

void dotRows(InstructionSet set, DataType type, const void* a, std::size_t rows, std::size_t n, const float* x,
             float* y) {
    switch (set) {
        case InstructionSet::avx512: return vector512::dotRows(type, a, rows, n, x, y);
        case InstructionSet::avx2: return vector::dotRows(type, a, rows, n, x, y);
        case InstructionSet::plain: break;
    }
    const auto* bytes = static_cast<const std::byte*>(a);
    switch (type) {
        case DataType::float16: return plainRows<Half>(bytes, rows, n, x, y);
        case DataType::bfloat16: return plainRows<BFloat16>(bytes, rows, n, x, y);
        case DataType::float32: return plainRows<float>(bytes, rows, n, x, y);
        // Leaves the switch for the throw below, since integer weights have no plain product.
        case DataType::int32: break;
    }
    throw std::invalid_argument("dotRows: weights must be float16, bfloat16 or float32");
}

void dotRows(DataType type, const void* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    dotRows(bestInstructionSet(), type, a, rows, n, x, y);
}

void widen(DataType type, const void* source, std::size_t n, float* destination) {
    if (type == DataType::float16) {
        // Copied first when unaligned, so the conversions may read it as Half.
        if (reinterpret_cast<std::uintptr_t>(source) % alignof(Half) == 0) {
            return halfToFloat({static_cast<const Half*>(source), n}, {destination, n});
        }
        const auto* bytes = static_cast<const std::byte*>(source);
        // The null pointer only selects the overload by its type and is not read; the bytes are
        // copied out, so an odd address works.
        for (std::size_t i = 0; i < n; ++i) destination[i] = element(static_cast<const Half*>(nullptr), bytes + 2 * i);
        return;
    }
    if (type == DataType::bfloat16) {
        const auto* bytes = static_cast<const std::byte*>(source);
        for (std::size_t i = 0; i < n; ++i) {
            destination[i] = element(static_cast<const BFloat16*>(nullptr), bytes + 2 * i);
        }
        return;
    }
    // Float values need no conversion, and memcpy accepts a source at any alignment.
    std::memcpy(destination, source, n * sizeof(float));
}

}  // namespace platform::ml::kernels
