// The vector kernels one call at a time on one thread, on every instruction set the processor offers, at
// the lengths the networks call them with: a head's width (64), a decoding window's positions (448), the
// encoder's frames (1500), a hidden layer (5120) and the vocabulary (51866); the weight rows at tiny's
// and large-v3-turbo's widths. Each case reports the elements it handles per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/DataType.h"
#include "platform/ml/Half.h"
#include "platform/ml/VectorKernels.h"
#include "platform/ml/WeightKernels.h"

namespace {

using namespace platform::ml;

// Reseeds on each call, so equal arguments give equal values and each instruction set is timed on
// the same operands. It also means that two operands made with the same length and spread are
// identical.
std::vector<float> randomFloats(std::size_t n, float spread) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-spread, spread);
    std::vector<float> values(n);
    for (auto& v : values) v = value(random);
    return values;
}

std::vector<Half> randomHalves(std::size_t n) {
    const auto wide = randomFloats(n, 2.0f);
    std::vector<Half> halves(n);
    floatToHalf(wide, halves);
    return halves;
}

// One kernel on one instruction set: `run(n)` makes the operands and returns the timed call.
struct Case {
    std::string kernel;
    // Values of n to run. For dotRowsHalf, n is the side of a square matrix, not a count of
    // elements.
    std::vector<std::size_t> lengths;
    // The outer call allocates and fills the operands, the inner one is what gets timed. Keeping
    // them apart leaves the setup out of the measurement.
    std::function<std::function<void()>(std::size_t)> run;
};

// Any set other than avx512 gets the kernels of kernels::vector, so the caller has to leave out
// plain, or those would be timed under the wrong name.
std::vector<Case> casesFor(InstructionSet set) {
    namespace v = kernels::vector;
    namespace w = kernels::vector512;
    const bool wide = set == InstructionSet::avx512;
    std::vector<Case> cases;
    // The kernel is picked once, here, and captured by value, so the timed call contains no choice
    // of instruction set.
    const auto dotHalf = wide ? w::dotHalf : v::dotHalf;
    cases.push_back({"dotHalf", {64, 448, 1500}, [dotHalf](std::size_t n) -> std::function<void()> {
                         // The returned closure owns its operands, so the pointers it passes stay
                         // valid as long as the closure is kept.
                         return [a = randomHalves(n), b = randomFloats(n, 2.0f), dotHalf, n] {
                             benchmark::DoNotOptimize(dotHalf(a.data(), b.data(), n));
                         };
                     }});
    const auto axpyHalf = wide ? w::axpyHalf : v::axpyHalf;
    cases.push_back({"axpyHalf", {64, 448}, [axpyHalf](std::size_t n) -> std::function<void()> {
                         // mutable lets the closure write to its own y. y is not reset between
                         // calls, so it goes on accumulating half of x each time.
                         return [x = randomHalves(n), y = randomFloats(n, 2.0f), axpyHalf, n]() mutable {
                             axpyHalf(0.5f, x.data(), y.data(), n);
                             benchmark::ClobberMemory();
                         };
                     }});
    const auto gelu = wide ? w::gelu : v::gelu;
    cases.push_back({"gelu", {1500, 5120}, [gelu](std::size_t n) -> std::function<void()> {
                         return [source = randomFloats(n, 4.0f), values = std::vector<float>(n), gelu, n]() mutable {
                             // gelu works in place, so without this copy each call would get the
                             // previous call's output. values already has n elements, so the
                             // assignment needs no allocation, but the copy itself is part of the
                             // timed call.
                             values = source;
                             gelu(values.data(), n);
                             benchmark::ClobberMemory();
                         };
                     }});
    const auto softmax = wide ? w::softmax : v::softmax;
    cases.push_back({"softmax", {448, 1500, 51866}, [softmax](std::size_t n) -> std::function<void()> {
                         return
                             [source = randomFloats(n, 10.0f), values = std::vector<float>(n), softmax, n]() mutable {
                                 // Restores the input as for gelu: a second softmax over its own
                                 // result would see nearly uniform values instead of a spread of
                                 // -10 to 10.
                                 values = source;
                                 softmax(values.data(), n);
                                 benchmark::ClobberMemory();
                             };
                     }});
    const auto dot = wide ? w::dot : v::dot;
    cases.push_back({"dot", {64, 448}, [dot](std::size_t n) -> std::function<void()> {
                         return [a = randomFloats(n, 2.0f), b = randomFloats(n, 2.0f), dot, n] {
                             benchmark::DoNotOptimize(dot(a.data(), b.data(), n));
                         };
                     }});
    const auto add = wide ? w::add : v::add;
    cases.push_back({"add", {1280}, [add](std::size_t n) -> std::function<void()> {
                         return [x = randomFloats(n, 2.0f), y = randomFloats(n, 2.0f), add, n]() mutable {
                             add(x.data(), y.data(), n);
                             benchmark::ClobberMemory();
                         };
                     }});
    // Square float16 weight matrices of n rows of n: tiny's width stays in the second-level cache,
    // large-v3-turbo's comes from memory.
    cases.push_back({"dotRowsHalf", {384, 1280}, [set](std::size_t n) -> std::function<void()> {
                         // The matrix takes n * n halves of 2 bytes: 294912 bytes at 384 and
                         // 3276800 at 1280. dotRows takes the instruction set as an argument, so
                         // set is captured here rather than a kernel pointer.
                         return [a = randomHalves(n * n), x = randomFloats(n, 2.0f), y = std::vector<float>(n), set,
                                 n]() mutable {
                             kernels::dotRows(set, DataType::float16, a.data(), n, n, x.data(), y.data());
                             benchmark::ClobberMemory();
                         };
                     }});
    return cases;
}

const char* name(InstructionSet set) { return set == InstructionSet::avx512 ? "avx512" : "avx2"; }

// Initialising this constant registers the benchmarks during static initialisation. Which sets
// exist is known only at run time, so the cases are registered in a loop rather than listed with
// the BENCHMARK macro.
const bool registered = [] {
    for (const InstructionSet set : availableInstructionSets()) {
        if (set == InstructionSet::plain) continue;
        for (const auto& c : casesFor(set)) {
            for (const std::size_t n : c.lengths) {
                // Gives names such as BM_VectorKernel/dot/avx2/64, which a benchmark filter can
                // select by kernel, set or length.
                const std::string title = "BM_VectorKernel/" + c.kernel + "/" + name(set) + "/" + std::to_string(n);
                // Everything is captured by value because the benchmark runs later, when the
                // vector from casesFor and the loop variables are gone.
                benchmark::RegisterBenchmark(title.c_str(), [run = c.run, n, rows = c.kernel == "dotRowsHalf"](
                                                                benchmark::State& state) {
                    const auto call = run(n);
                    for (auto _ : state) call();
                    // A matrix call handles n * n weights, 147456 for n = 384, while the other
                    // kernels handle n elements.
                    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(rows ? n * n : n));
                });
            }
        }
    }
    // The value carries no information; it only gives the constant something to be initialised
    // with, so that the lambda runs.
    return true;
}();

}  // namespace
