// Times one 30-second window through the mel-spectrogram model, and the half-float conversions the
// networks use on their outputs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/Model.h"
#include "platform/ml/ThreadPool.h"
#include "tools/ml/TestModelGenerator.h"

namespace {

using namespace platform::ml;

std::shared_ptr<Model> melModel(std::int64_t nMels) {
    std::string folder = (std::filesystem::temp_directory_path() / "parlo-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so folder holds the real path from here on.
    if (::mkdtemp(folder.data()) == nullptr) return nullptr;
    auto model = Model::load(tools::ml::writeMelSpectrogramModel(folder, nMels));
    std::filesystem::remove_all(folder);  // the weights stay mapped
    return model;
}

// One window is 480000 samples, 30 s at 16 kHz. The step of 0.05 radians per sample makes a tone
// of about 127 Hz.
FeatureProvider toneWindow() {
    MultiArray audio({480000}, DataType::float32);
    auto samples = audio.mutableData<float>();
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * float(i));
    return {{"audio", audio}};
}

// The argument is the number of mel bands. Model and input are made before the loop, so only
// predict is timed.
void BM_MelSpectrogramWindow(benchmark::State& state) {
    const auto model = melModel(state.range(0));
    const auto input = toneWindow();
    for (auto _ : state) benchmark::DoNotOptimize(model->predict(input));
    state.SetItemsProcessed(state.iterations());
    state.counters["pool_threads"] = double(ThreadPool::shared().concurrency());
}
// Wall-clock time is used because work done on pool threads would not show in the calling thread's
// CPU time.
BENCHMARK(BM_MelSpectrogramWindow)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloatToHalf(benchmark::State& state) {
    std::vector<float> values(static_cast<std::size_t>(state.range(0)), 0.5f);
    std::vector<Half> halves(values.size());
    for (auto _ : state) {
        // Both buffers are allocated once, outside the loop. The clobber after the call makes the
        // compiler treat the halves as read, so the conversion can't be dropped.
        floatToHalf(values, halves);
        benchmark::ClobberMemory();
    }
    // Counts the float side, 4 bytes a value: 128 * 3000 values make 1536000 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_FloatToHalf)->Arg(128 * 3000);

}  // namespace
