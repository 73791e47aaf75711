// One decoding step's filtering and sampling over a large-v3 logits row (51866 ids): the per-window
// filters plus the greedy sampler must cost well under 1 ms, at temperature 0 and when drawing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Text/LogitsFilter.h"
#include "engine/Core/Text/TokenSampler.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace {

using platform::ml::Half;
using platform::ml::MultiArray;

constexpr std::int64_t vocabulary = 51866;

// The fixed seed gives the same row on each run, so timings of different runs compare like with
// like. Values are drawn as float and narrowed to Half, the element type the array is declared
// with.
MultiArray randomLogits() {
    std::mt19937 generator(5);
    std::normal_distribution<float> distribution(0.0f, 3.0f);
    MultiArray logits({1, 1, vocabulary}, platform::ml::DataType::float16);
    for (auto& value : logits.mutableData<Half>()) value = Half(distribution(generator));
    return logits;
}

void filterAndSample(benchmark::State& state) {
    const auto tokens = sonara::WhisperTokenizerWrapper::fallbackTokens(vocabulary);
    const std::vector<std::int64_t> prompt{tokens.startOfTranscriptToken,
                                           tokens.englishToken,
                                           tokens.transcribeToken,
                                           tokens.timeTokenBegin + 10,
                                           440,
                                           441};
    const sonara::SuppressTokensFilter suppress({1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62});
    const sonara::SuppressBlankFilter blank(tokens, 4);
    const sonara::TimestampRulesFilter timestamps(tokens, 4, 50, true);
    // Holds pointers to the three locals above, which therefore have to outlive the timed loop.
    // The loop applies them in this order.
    const std::vector<const sonara::LogitsFiltering*> filters{&suppress, &blank, &timestamps};
    // Benchmark arguments are integers, so the temperature is passed in tenths: 0 gives 0.0 and 7
    // gives 0.7.
    sonara::GreedyTokenSampler sampler(Half(static_cast<float>(state.range(0)) / 10.0f), tokens.endToken,
                                       sonara::DecodingOptions{});
    const auto source = randomLogits();
    // The filters change this copy in place; source stays untouched, so it can refill the copy.
    auto logits = source.clone();
    for (auto _ : state) {
        // Without the refill, the second iteration would filter a row that the first had already
        // filtered. The copy is made with the clock stopped, so it doesn't count towards the step.
        state.PauseTiming();
        std::memcpy(logits.mutableRawData(), source.rawData(), source.byteCount());
        state.ResumeTiming();
        for (const auto* filter : filters) filter->filterLogits(logits, prompt);
        // The zero log probabilities, one per prompt id, are built inside the timed part, so this
        // small allocation is counted in the result.
        benchmark::DoNotOptimize(sampler.update(prompt, logits, std::vector<float>(prompt.size(), 0.0f)));
    }
}
BENCHMARK(filterAndSample)->Arg(0)->Arg(7)->Unit(benchmark::kMicrosecond);

}  // namespace
