/*
 * Encodes five texts on one thread, then has four threads encode and decode the same texts through
 * one shared tokenizer and counts the answers that differ from the first ones. While the threads
 * run, the texts and the expected ids are only read, so any difference must come from the
 * tokenizer itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tokenizer/BpeTokenizer.h"

namespace platform::tokenizer {
namespace {

// One tokenizer shared by several threads gives each of them what it gives one thread alone.
TEST(TokenizerConcurrencyTest, SharedTokenizerAnswersEveryThreadAlike) {
    const std::shared_ptr<const Tokenizer> tokenizer = BpeTokenizer::fromFolder(std::string(PARLO_SHARED_DATA) +
                                                                                "/tokenizers/openai/whisper-tiny");
    const std::vector<std::string> texts = {
        "And so my fellow Americans",
        " ask not what your country can do for you",
        "Съешь же ещё этих мягких французских булок",
        "我们今天去公园散步<|en|>",
        "🎉 3.14 don't  stop\n",
    };
    std::vector<std::vector<TokenId>> expected;
    for (const auto& text : texts) expected.push_back(tokenizer->encode(text));

    constexpr int threadCount = 4;
    // Each thread increments only its own slot, so the counters need neither a lock nor atomics.
    std::vector<int> mismatches(threadCount, 0);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all four; only
        // then are the counters read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    // Threads start on different texts and wrap around: thread 3 takes text 3 in
                    // round 0 and text (3 + 2) % 5 = 0 in round 2.
                    const std::size_t i = static_cast<std::size_t>(t + round) % texts.size();
                    const auto ids = tokenizer->encode(texts[i]);
                    if (ids != expected[i]) ++mismatches[t];
                    // A search instead of a comparison, so tokens that encoding puts around the
                    // text do not count as a mismatch.
                    if (tokenizer->decode(ids).find(texts[i]) == std::string::npos) ++mismatches[t];
                    // Index 2 requires that each text encodes to at least three ids.
                    if (tokenizer->idToToken(ids[2]) != tokenizer->idToToken(expected[i][2])) ++mismatches[t];
                }
            });
        }
    }
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace platform::tokenizer
