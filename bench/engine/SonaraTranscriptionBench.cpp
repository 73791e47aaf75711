// Eight 30 s arrays through the whole pipeline on a generated tiny model, one batch of eight against
// eight batches of one: how much the batch's arrays gain from running side by side.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Core/Sonara.h"
#include "tools/ml/WhisperModelWriter.h"

namespace {

namespace fs = std::filesystem;
using sonara::DecodingOptions;
using sonara::Sonara;

constexpr int arrays = 8;

// One engine over a generated tiny model folder, loaded once; the folder goes when the weights are in.
Sonara& engine() {
    static const std::shared_ptr<Sonara> loaded = [] {
        std::string folder = (fs::temp_directory_path() / "parlo-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        tools::ml::writeWhisperTestModels(folder, *tools::ml::WhisperDimensions::named("tiny"));
        sonara::SonaraConfig config;
        config.modelFolder = folder;
        config.tokenizerFolder = fs::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny";
        config.download = false;
        auto made = Sonara::create(config);
        fs::remove_all(folder);
        return made;
    }();
    return *loaded;
}

std::vector<std::vector<float>> inputs() {
    std::vector<float> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
    }
    return std::vector<std::vector<float>>(arrays, samples);
}

void BM_EightArrays(benchmark::State& state) {
    auto& transcriber = engine();
    const auto audio = inputs();
    // A fixed number of decoder steps per window: no fallbacks, and the random model's improbable
    // first token does not end the window.
    const DecodingOptions options{.temperatureFallbackCount = 0,
                                  .sampleLength = 32,
                                  .withoutTimestamps = true,
                                  .firstTokenLogProbThreshold = std::nullopt,
                                  .concurrentWorkerCount = state.range(0)};
    for (auto _ : state) {
        const auto outcomes = transcriber.transcribeWithResults(audio, options);
        for (const auto& outcome : outcomes) {
            if (!outcome.isSuccess()) {
                state.SkipWithError(outcome.errorMessage().c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(outcomes);
    }
    state.counters["arrays_per_s"] = benchmark::Counter(double(arrays) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EightArrays)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
