// Live capture measures every 0.1 s buffer (1600 samples at 16 kHz): the energy record and the
// relative energy must each cost well under 10 microseconds. Voice activity over a 30 s window
// bounds the cost of one chunker cut.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Audio/EnergyVAD.h"

namespace {

std::vector<float> noise(std::size_t count) {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> distribution(-0.3f, 0.3f);
    std::vector<float> samples(count);
    for (auto& sample : samples) sample = distribution(generator);
    return samples;
}

void calculateEnergy(benchmark::State& state) {
    const auto buffer = noise(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sonara::AudioProcessor::calculateEnergy(buffer));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(calculateEnergy)->Arg(1600)->Arg(4096);

void calculateRelativeEnergy(benchmark::State& state) {
    const auto buffer = noise(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sonara::AudioProcessor::calculateRelativeEnergy(buffer));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(calculateRelativeEnergy)->Arg(1600);

void energyVoiceActivity(benchmark::State& state) {
    const auto window = noise(480000);
    const sonara::EnergyVAD vad;
    for (auto _ : state) benchmark::DoNotOptimize(vad.voiceActivity(window));
    state.SetItemsProcessed(state.iterations() * 480000);
}
BENCHMARK(energyVoiceActivity)->Unit(benchmark::kMicrosecond);

}  // namespace
