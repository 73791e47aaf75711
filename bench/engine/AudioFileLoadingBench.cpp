// Loading and resampling a long 44.1 kHz stereo file, whole and a window at a time as a transcription reads it.
// The "realtime" counter is how many seconds of audio one second of loading handles; the goal is at least 200
// both ways. "held" is the most samples the windowed reading held at once: a window and a read of the file,
// whatever its length.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Audio/SampleSource.h"
#include "tests/fixtures/AudioFixtures.h"

namespace {

constexpr double seconds = 600;

// Written on first use, removed when the program ends.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() { std::filesystem::remove(path); }
};

const std::string& longStereoFile() {
    static const TemporaryFile file = [] {
        auto path =
            (std::filesystem::temp_directory_path() / ("parlo-bench-" + std::to_string(::getpid()) + ".wav")).string();
        parlo::fixtures::writeWav(path, parlo::fixtures::sine(440, seconds, 44100, 2));
        return TemporaryFile{path};
    }();
    return file.path;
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
}
BENCHMARK(loadLongStereoFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void readLongStereoFileInWindows(benchmark::State& state) {
    constexpr std::int64_t window = 480000;
    const auto& path = longStereoFile();
    std::int64_t held = 0;
    for (auto _ : state) {
        sonara::FileSampleSource audio(path, sonara::AudioInputConfig::ChannelMode::sumChannels());
        for (std::int64_t start = 0; audio.countUpTo(start + 1) > start; start += window) {
            benchmark::DoNotOptimize(audio.samples(start, window).data());
            audio.release(start + window);
        }
        held = audio.peakHeldSamples();
    }
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(readLongStereoFileInWindows)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
