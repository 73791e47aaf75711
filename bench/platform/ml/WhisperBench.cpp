// One encoder window and one decoder step at tiny, base and large-v3-turbo sizes with generated float16
// weights. Each benchmark measures, in the same process just before and after it, this machine's sgemm
// peak (every pool thread running a large square product of its own) and its memory read bandwidth (a
// large buffer summed over the pool), then reports:
//   encoder: flop_fraction = achieved FLOP rate / sgemm peak                     (target >= 0.7)
//   decoder: bandwidth_fraction = f16_read_GBps / read bandwidth (target >= 0.7 for large-v3-turbo,
//            >= 0.5 for tiny and base), where f16_read_GBps counts the bytes a step must read at 16 bits:
//            per layer the self-attention q/k/v/out (4 w^2), cross-attention q/out (2 w^2) and fc1/fc2
//            (8 w^2) weights, the vocabulary x width token embedding that is also the logits matrix, and
//            the cross-attention keys and values (2 x n_audio_ctx x w per layer).
// pool_threads is the pool's concurrency: a run under `taskset -c 0,1` should show 2.
// With PARLO_BENCH_MODELS set, a size's models are read from $PARLO_BENCH_MODELS/<size> when
// whisper_footprint wrote them there (scripts/bench-runtime does), instead of being written for the run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/platform/ml/ModelCache.h"
#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/Model.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightKernels.h"
#include "tools/ml/DecoderState.h"

namespace {

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

const char* const sizes[] = {"tiny", "base", "large-v3-turbo"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of a few runs of every pool thread computing a 1536^3 product of its own with OpenBLAS, in FLOP/s
// over all of them: the machine's single-precision GEMM peak, independent of how the runtime splits a
// product into tiles.
double sgemmPeak() {
    const std::size_t n = 1536, threads = ThreadPool::shared().concurrency();
    static std::vector<std::vector<float>> a(threads, std::vector<float>(n * n, 0.5f)), b = a, c = a;
    double best = 0;
    for (int run = 0; run < 4; ++run) {
        const auto start = Clock::now();
        ThreadPool::shared().parallelFor(threads, [&](std::size_t, std::size_t slot) {
            kernels::gemm(kernels::Transpose::no, kernels::Transpose::yes, n, n, n, 1.0f, a[slot].data(), n,
                          b[slot].data(), n, 0.0f, c[slot].data(), n);
        });
        best = std::max(best, double(threads) * 2.0 * double(n * n * n) / seconds(Clock::now() - start));
    }
    return best;
}

// Best of a few sums of a 1 GiB buffer on the pool, in bytes/s: each thread streams its rows of 16 KiB one
// after another, with the processor's widest row kernel whatever PARLO_KERNELS holds the networks to, so both
// kernel paths are measured against the same limit.
double readBandwidth() {
    constexpr std::size_t rowFloats = 4096;
    static const std::vector<float> buffer(std::size_t{1} << 28, 1.0f), ones(rowFloats, 1.0f);
    const std::size_t rows = buffer.size() / rowFloats;
    const InstructionSet widest = offeredInstructionSet();
    std::vector<float> sums(rows);
    double best = 0;
    for (int run = 0; run < 4; ++run) {
        const auto start = Clock::now();
        parallel::forRanges(ThreadPool::shared(), rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
            kernels::dotRows(widest, DataType::float32, buffer.data() + begin * rowFloats, end - begin, rowFloats,
                             ones.data(), sums.data() + begin);
        });
        benchmark::DoNotOptimize(sums);
        best = std::max(best, double(buffer.size() * sizeof(float)) / seconds(Clock::now() - start));
    }
    return best;
}

struct Models {
    tools::ml::WhisperDimensions dimensions;
    std::shared_ptr<Model> encoder, decoder;
};

const Models& models(const std::string& size) {
    static std::map<std::string, Models> loaded;
    auto& entry = loaded[size];
    if (!entry.encoder) {
        std::optional<bench::CachedWhisperModel> model;
        if (const char* cache = std::getenv("PARLO_BENCH_MODELS")) {
            model = bench::findCachedWhisperModel(std::filesystem::path(cache) / size, size);
        }
        std::string temporary;
        if (!model) {
            temporary = (std::filesystem::temp_directory_path() / "parlo-bench-XXXXXX").string();
            if (::mkdtemp(temporary.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            model = bench::writeCachedWhisperModel(std::filesystem::path(temporary) / size, size);
        }
        entry.dimensions = model->dimensions;
        entry.encoder = Model::load(model->audioEncoder);
        entry.decoder = Model::load(model->textDecoder);
        if (!temporary.empty()) std::filesystem::remove_all(temporary);  // the weights stay mapped
    }
    return entry;
}

double encoderFlops(const tools::ml::WhisperDimensions& d) {
    const double frames = double(d.nAudioCtx), width = double(d.nAudioState);
    const double convolutions = 2 * 2 * frames * 3 * double(d.nMels) * width + 2 * frames * 3 * width * width;
    const double layer = 2 * frames * width * width * (3 + 1 + 8) + 2 * 2 * frames * frames * width;
    return convolutions + double(d.nAudioLayer) * layer;
}

double decoderStepBytes(const tools::ml::WhisperDimensions& d) {
    const double width = double(d.nTextState), layers = double(d.nTextLayer);
    const double weights = layers * 14 * width * width + double(d.nVocab) * width;
    const double crossKeysValues = layers * 2 * double(d.nAudioCtx) * width;
    return double(elementSize(bench::weightType)) * weights + double(elementSize(DataType::float16)) * crossKeysValues;
}

void BM_EncoderWindow(benchmark::State& state) {
    const auto& m = models(sizes[state.range(0)]);
    double peak = sgemmPeak();
    const FeatureProvider input{
        {"melspectrogram_features",
         MultiArray({1, m.dimensions.nMels, 1, 2 * m.dimensions.nAudioCtx}, DataType::float16)}};
    // One window first, untimed: large-v3-turbo runs a window or two in the timed part, and the first
    // would also fault in the mapped weights and size the workspaces.
    benchmark::DoNotOptimize(m.encoder->predict(input));
    double total = 0, fastest = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(m.encoder->predict(input));
        const double window = seconds(Clock::now() - start);
        total += window;
        fastest = fastest == 0 ? window : std::min(fastest, window);
    }
    const double rate = encoderFlops(m.dimensions) * double(state.iterations()) / total;
    const double bestRate = encoderFlops(m.dimensions) / fastest;
    state.counters["GFLOPS"] = rate / 1e9;
    // The machine may be shared: its limit is the best of the runs taken before and after, and the
    // encoder's fraction of it is given for its best window too, measured the same way (the mean as well).
    peak = std::max(peak, sgemmPeak());
    state.counters["peak_GFLOPS"] = peak / 1e9;
    state.counters["best_ms"] = fastest * 1e3;
    state.counters["flop_fraction"] = bestRate / peak;
    state.counters["mean_flop_fraction"] = rate / peak;
    state.counters["pool_threads"] = double(ThreadPool::shared().concurrency());
    state.SetLabel(sizes[state.range(0)]);
}
BENCHMARK(BM_EncoderWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecoderStep(benchmark::State& state) {
    const auto& m = models(sizes[state.range(0)]);
    double bandwidth = readBandwidth();
    const MultiArray encoded({1, m.dimensions.nTextState, 1, m.dimensions.nAudioCtx}, DataType::float16);
    tools::ml::DecoderState decoder(*m.decoder);
    for (int t = 0; t < 64; ++t) decoder.step(440 + t, encoded);  // a window part-way through
    double total = 0;
    for (auto _ : state) {
        decoder.rewind(64);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(decoder.step(1000, encoded));
        total += seconds(Clock::now() - start);
    }
    const double rate = decoderStepBytes(m.dimensions) * double(state.iterations()) / total;
    state.counters["f16_read_GBps"] = rate / 1e9;
    bandwidth = std::max(bandwidth, readBandwidth());
    state.counters["bandwidth_GBps"] = bandwidth / 1e9;
    state.counters["bandwidth_fraction"] = rate / bandwidth;
    state.counters["pool_threads"] = double(ThreadPool::shared().concurrency());
    state.SetLabel(sizes[state.range(0)]);
}
BENCHMARK(BM_DecoderStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
