// Loading and resampling a long 44.1 kHz stereo file. The "realtime" counter is how many seconds of
// audio one second of loading handles; the goal is at least 200.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "engine/Core/Audio/AudioProcessor.h"
#include "tests/fixtures/AudioFixtures.h"

namespace {

constexpr double seconds = 600;

const std::string& longStereoFile() {
    static const std::string path = [] {
        auto file =
            (std::filesystem::temp_directory_path() / ("parlo-bench-" + std::to_string(::getpid()) + ".wav")).string();
        parlo::fixtures::writeWav(file, parlo::fixtures::sine(440, seconds, 44100, 2));
        return file;
    }();
    return path;
}

void loadLongStereoFile(benchmark::State& state) {
    const auto& path = longStereoFile();
    for (auto _ : state) {
        auto samples =
            sonara::AudioProcessor::loadAudioAsFloatArray(path, sonara::AudioInputConfig::ChannelMode::sumChannels());
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}
BENCHMARK(loadLongStereoFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
