// One encoder window and one decoder step at tiny, base and large-v3-turbo sizes with generated weights.
// Each run first measures, in the same process, this machine's sgemm peak (a large square product
// spread over the runtime's thread pool) and its memory read bandwidth (a large buffer summed over the
// pool), then reports:
//   encoder: flop_fraction = achieved FLOP rate / sgemm peak                      (target >= 0.7)
//   decoder: bandwidth_fraction = weight bytes read per second / read bandwidth   (target >= 0.5)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/Kernels.h"
#include "platform/ml/Model.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/ThreadPool.h"
#include "tools/ml/DecoderState.h"
#include "tools/ml/WhisperModelWriter.h"

namespace {

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

const char* const sizes[] = {"tiny", "base", "large-v3-turbo"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of a few runs of a 3072^3 product on the pool, in FLOP/s.
double sgemmPeak() {
    static const double peak = [] {
        const std::size_t n = 3072;
        std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
        double best = 0;
        for (int run = 0; run < 4; ++run) {
            const auto start = Clock::now();
            parallel::gemm(ThreadPool::shared(), kernels::Transpose::no, kernels::Transpose::yes, n, n, n, 1.0f,
                           a.data(), n, b.data(), n, 0.0f, c.data(), n);
            best = std::max(best, 2.0 * double(n * n * n) / seconds(Clock::now() - start));
        }
        return best;
    }();
    return peak;
}

// Best of a few sums of a 1 GiB buffer on the pool, in bytes/s.
double readBandwidth() {
    static const double bandwidth = [] {
        std::vector<float> buffer(std::size_t{1} << 28, 1.0f);
        std::vector<float> ones(1 << 16, 1.0f);
        double best = 0;
        for (int run = 0; run < 4; ++run) {
            std::vector<double> sums(ThreadPool::shared().concurrency());
            const auto start = Clock::now();
            parallel::forRanges(ThreadPool::shared(), buffer.size(), ones.size(),
                                [&](std::size_t begin, std::size_t end, std::size_t slot) {
                                    for (std::size_t i = begin; i < end; i += ones.size()) {
                                        sums[slot] += kernels::dot(buffer.data() + i, ones.data(),
                                                                   std::min(ones.size(), end - i));
                                    }
                                });
            benchmark::DoNotOptimize(sums);
            best = std::max(best, double(buffer.size() * sizeof(float)) / seconds(Clock::now() - start));
        }
        return best;
    }();
    return bandwidth;
}

struct Models {
    tools::ml::WhisperDimensions dimensions;
    std::shared_ptr<Model> encoder, decoder;
};

const Models& models(const std::string& size) {
    static std::map<std::string, Models> loaded;
    auto& entry = loaded[size];
    if (!entry.encoder) {
        std::string folder = (std::filesystem::temp_directory_path() / "parlo-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        entry.dimensions = *tools::ml::WhisperDimensions::named(size);
        tools::ml::TestModelOptions options;
        options.contextPrefill = false;
        const auto urls = tools::ml::writeWhisperTestModels(folder, entry.dimensions, options);
        entry.encoder = Model::load(urls.audioEncoder);
        entry.decoder = Model::load(urls.textDecoder);
        std::filesystem::remove_all(folder);  // the weights are in memory now
    }
    return entry;
}

double encoderFlops(const tools::ml::WhisperDimensions& d) {
    const double frames = double(d.nAudioCtx), width = double(d.nAudioState);
    const double convolutions = 2 * 2 * frames * 3 * double(d.nMels) * width + 2 * frames * 3 * width * width;
    const double layer = 2 * frames * width * width * (3 + 1 + 8) + 2 * 2 * frames * frames * width;
    return convolutions + double(d.nAudioLayer) * layer;
}

double decoderWeightBytes(const tools::ml::WhisperDimensions& d) {
    const double width = double(d.nTextState);
    return 4.0 * (double(d.nTextLayer) * 14 * width * width + double(d.nVocab) * width);
}

void BM_EncoderWindow(benchmark::State& state) {
    const auto& m = models(sizes[state.range(0)]);
    const double peak = sgemmPeak();
    const FeatureProvider input{{"melspectrogram_features",
                                 MultiArray({1, m.dimensions.nMels, 1, 2 * m.dimensions.nAudioCtx}, DataType::float16)}};
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(m.encoder->predict(input));
        total += seconds(Clock::now() - start);
    }
    const double rate = encoderFlops(m.dimensions) * double(state.iterations()) / total;
    state.counters["GFLOPS"] = rate / 1e9;
    state.counters["peak_GFLOPS"] = peak / 1e9;
    state.counters["flop_fraction"] = rate / peak;
    state.SetLabel(sizes[state.range(0)]);
}
BENCHMARK(BM_EncoderWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecoderStep(benchmark::State& state) {
    const auto& m = models(sizes[state.range(0)]);
    const double bandwidth = readBandwidth();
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
    const double rate = decoderWeightBytes(m.dimensions) * double(state.iterations()) / total;
    state.counters["weight_GBps"] = rate / 1e9;
    state.counters["bandwidth_GBps"] = bandwidth / 1e9;
    state.counters["bandwidth_fraction"] = rate / bandwidth;
    state.SetLabel(sizes[state.range(0)]);
}
BENCHMARK(BM_DecoderStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
