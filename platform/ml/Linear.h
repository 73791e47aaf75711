#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/PanelProduct.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightMatrix.h"
#include "platform/ml/WeightReader.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {

// Where the rows of a product's operands lie: x's ldx floats apart, y's ldy apart (0: as many as a row
// has).
struct ProductStrides {
    std::size_t ldx = 0;
    std::size_t ldy = 0;
};

// y = x W^T + b, built from "<prefix>.weight" [out, in] and "<prefix>.bias" [out]. Several projections
// of one input (a block's query, key and value) can be stacked into one, so one product serves all.
class Linear {
public:
    enum class Bias { yes, no };

    struct Part {
        std::string prefix;
        std::size_t out;
        Bias bias;
    };

    Linear(const WeightReader& weights, std::initializer_list<Part> parts, std::size_t in);
    Linear(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out,
           Bias bias = Bias::yes)
        : Linear(weights, {{prefix, out, bias}}, in) {}

    std::size_t in() const { return in_; }
    std::size_t out() const { return out_; }

    // The weights as the panel kernel takes them, packed on the pool while other work runs: pack() starts
    // that for a product of `rows` rows (nothing when such a product does not use the panel kernel), and
    // the product given the result waits for it. A network packs its next weights this way, so that no
    // thread waits at the end of a packing of its own. Packed panels take twice the memory of 16-bit
    // weights, so a product packs them a few megabytes at a time, each part while the one before it runs,
    // and pack() starts the first.
    class Packed {
    public:
        Packed() : firstPanel_(0) {}

    private:
        friend class Linear;
        std::size_t firstPanel_;  // where the panels begin
        std::optional<WorkspacePool<std::vector<float>>::Lease> panels_;
        ThreadPool::Pending packing_;  // declared after the buffer it writes, so it ends first
    };
    Packed pack(ThreadPool& pool, std::size_t rows) const;

    // y[rows x out] = x[rows x in] W^T + b.
    void apply(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed = {},
               ProductStrides strides = {}) const;
    // y[rows x out] = GELU(x W^T + b): a block's first MLP layer.
    void applyGelu(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed = {},
                   ProductStrides strides = {}) const;
    // y[rows x out] += x W^T + b: the residual add of a block's last projection.
    void applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed = {},
                     ProductStrides strides = {}) const;

    // One row: y[out] = W x + b, and y[out] += W x + b.
    void applyVector(ThreadPool& pool, const float* x, float* y) const;
    void applyVectorAdding(ThreadPool& pool, const float* x, float* y) const;

    const WeightMatrix& weight() const { return weight_; }

private:
    // Panels packed at a time: a few megabytes, at least one panel.
    std::size_t chunkPanels() const;
    void startPacking(ThreadPool& pool, Packed& packed, std::size_t firstPanel) const;
    // y[rows x out] = activation(x W^T + b (+ y when accumulating))
    void product(ThreadPool& pool, const float* x, std::size_t rows, float* y, ProductStrides strides, bool accumulate,
                 kernels::Activation activation, Packed packed) const;

    std::size_t in_ = 0;
    std::size_t out_ = 0;
    WeightMatrix weight_;      // out x in, as the file stores it
    std::vector<float> bias_;  // out; zeros where a part has none
};

}  // namespace platform::ml
