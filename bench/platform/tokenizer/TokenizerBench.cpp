// Loading and encoding speed of the tokenizer over the real Whisper files: loading the multilingual
// file should take well under 100 ms and encoding should go beyond 1 MB of text per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/tokenizer/BpeTokenizer.h"

namespace {

using platform::tokenizer::BpeTokenizer;

const std::string multilingual = std::string(PARLO_SHARED_DATA) + "/tokenizers/openai/whisper-tiny";

const BpeTokenizer& sharedTokenizer() {
    static const auto tokenizer = BpeTokenizer::fromFolder(multilingual);
    return *tokenizer;
}

// About 1 MB of mixed text: English, Russian, Chinese, digits, punctuation and whitespace runs.
const std::string& sampleText() {
    static const std::string text = [] {
        const std::string paragraph =
            "And so my fellow Americans, ask not what your country can do for you; ask what you can do "
            "for your country. Съешь же ещё этих мягких французских булок, да выпей чаю. "
            "我们今天去公园散步，天气很好。 It's 10:30 on 2024-05-17 -- don't   forget!\n\n";
        std::string all;
        while (all.size() < (1u << 20)) all += paragraph;
        return all;
    }();
    return text;
}

void loadMultilingual(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(BpeTokenizer::fromFolder(multilingual));
}
BENCHMARK(loadMultilingual)->Unit(benchmark::kMillisecond);

void encodeText(benchmark::State& state) {
    const auto& tokenizer = sharedTokenizer();
    const auto& text = sampleText();
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(encodeText)->Unit(benchmark::kMillisecond);

void decodeIds(benchmark::State& state) {
    const auto& tokenizer = sharedTokenizer();
    const auto ids = tokenizer.encode(sampleText());
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.decode(ids));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(decodeIds)->Unit(benchmark::kMillisecond);

}  // namespace
