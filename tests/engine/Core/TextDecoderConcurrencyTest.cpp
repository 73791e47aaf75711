// The text decoder across threads: the language filter's first use, windows decoded together on one
// decoder, and progress reports that outlive their window or their decoder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/TextDecoder.h"
#include "platform/ml/ThreadPool.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using testing::Ids;
using testing::ScriptedTextDecoder;

const MultiArray& encoderOutput() { return ScriptedTextDecoder::encoderOutput(); }
const SpecialTokens& special() { return testing::whisperSpecialTokens(); }
Ids prompt() { return testing::whisperPrompt(); }

// Token 1000 + t at position t, the end token at 20.
ScriptedTextDecoder::Choice counting(std::int64_t t, std::int64_t) { return {t == 20 ? special().endToken : 1000 + t}; }

DecodingResult decode(TextDecoder& decoder, DecodingInputsType& inputs, const TranscriptionCallback& callback = {}) {
    GreedyTokenSampler sampler(Half(0.0f), special().endToken, {}, [] { return 0u; });
    return decoder.decodeText(encoderOutput(), inputs, sampler, {}, callback);
}

TEST(TextDecoderConcurrencyTest, LanguageFilterIsBuiltOnceByConcurrentFirstDetections) {
    constexpr int detections = 6;
    const auto de = *testing::whisperTokenizer()->convertTokenToId("<|de|>");
    const auto decoder = std::make_shared<ScriptedTextDecoder>([de](std::int64_t, std::int64_t) {
        return ScriptedTextDecoder::Choice{de, 4.0f, 1000, 9.0f};
    });
    const auto tokenizer = std::make_shared<testing::LanguageTokenizer>(testing::whisperTokenizer());
    decoder->setTokenizer(tokenizer);
    std::vector<std::unique_ptr<DecodingInputsType>> inputs;
    for (int i = 0; i < detections; ++i)
        inputs.push_back(decoder->prepareDecoderInputs({special().startOfTranscriptToken}));

    std::latch start(detections);
    std::vector<DecodingResult> results(detections);
    std::vector<std::jthread> threads;
    for (int i = 0; i < detections; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            GreedyTokenSampler sampler(Half(0.0f), special().endToken, {});
            results[std::size_t(i)] = decoder->detectLanguage(encoderOutput(), *inputs[std::size_t(i)], sampler, {},
                                                              Half(0.0f));
        });
    }
    threads.clear();
    for (const auto& result : results) {
        EXPECT_EQ(result.language, "de");
        EXPECT_EQ(result.languageProbs, results.front().languageProbs);
    }
    // Each detection reads the language tokens once for its probabilities; one build reads them once more.
    EXPECT_EQ(tokenizer->languageTokenReads.load(), detections + 1);
}

TEST(TextDecoderConcurrencyTest, WindowsDecodedTogetherStopOnlyThemselves) {
    constexpr int windows = 4;
    const auto decoder = std::make_shared<ScriptedTextDecoder>(counting);
    decoder->waitForReportsBeforeEachStep = true;
    std::vector<std::unique_ptr<DecodingInputsType>> inputs;
    for (int i = 0; i < windows; ++i) inputs.push_back(decoder->prepareDecoderInputs(prompt()));

    std::latch start(windows);
    std::vector<DecodingResult> results(windows);
    std::vector<std::jthread> threads;
    for (int i = 0; i < windows; ++i) {
        threads.emplace_back([&, i] {
            const bool stops = i % 2 == 0;
            start.arrive_and_wait();
            results[std::size_t(i)] = decode(*decoder, *inputs[std::size_t(i)],
                                             [stops](const TranscriptionProgress&) { return std::optional(!stops); });
        });
    }
    threads.clear();
    decoder->waitForProgressReports();
    const auto e = special().endToken;
    for (int i = 0; i < windows; ++i) {
        SCOPED_TRACE(i);
        // A stopping window asks at position 3 and ends there or after position 4, at its next flag read.
        const auto tokens = [&](std::int64_t last) {
            Ids expected = prompt();
            for (std::int64_t t = 3; t <= last; ++t) expected.push_back(1000 + t);
            expected.push_back(e);
            return expected;
        };
        if (i % 2 == 0) {
            EXPECT_THAT(results[std::size_t(i)].tokens, ::testing::AnyOf(tokens(3), tokens(4)));
        } else {
            EXPECT_EQ(results[std::size_t(i)].tokens, tokens(19));
        }
    }
    EXPECT_EQ(decoder->violations(), std::vector<std::string>{});
    EXPECT_EQ(decoder->windowsInProgress(), 0u);
}

TEST(TextDecoderConcurrencyTest, LateStopRequestLeavesNoFlagBehind) {
    const auto decoder = std::make_shared<ScriptedTextDecoder>(counting);
    auto inputs = decoder->prepareDecoderInputs(prompt());
    std::atomic<bool> windowEnded{false};
    std::atomic<int> lateAnswers{0};
    const auto result = decode(*decoder, *inputs, [&](const TranscriptionProgress&) {
        // Hold the worker until the window has returned, then ask for a stop.
        while (!windowEnded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++lateAnswers;
        return std::optional(false);
    });
    windowEnded = true;
    decoder->waitForProgressReports();
    EXPECT_EQ(result.tokens.size(), prompt().size() + 17 + 1);
    EXPECT_EQ(double(lateAnswers.load()), result.timings->totalKVUpdateRuns);
    EXPECT_EQ(decoder->windowsInProgress(), 0u);

    // The decoder stays usable: the next window is not stopped by the old answers.
    inputs->reset(0, 224);
    EXPECT_EQ(decode(*decoder, *inputs).tokens, result.tokens);
}

TEST(TextDecoderConcurrencyTest, DecoderReleasedWhileItsReportRuns) {
    auto decoder = std::make_shared<ScriptedTextDecoder>(counting);
    const std::weak_ptr<ScriptedTextDecoder> watched = decoder;
    auto inputs = decoder->prepareDecoderInputs(prompt());
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    decode(*decoder, *inputs, [&](const TranscriptionProgress&) {
        ++calls;
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional(false);
    });
    // The report running now holds the last reference once this one goes; the queued ones are dropped.
    decoder.reset();
    released = true;
    for (int i = 0; i < 10000 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(calls.load(), 1);
}

// The window's cache copies, and the prefill's, keep to the threads the decoder's models may use, as
// their predictions do. The decoder has eight layers, so its cache's rows (layers x width) are copied in
// blocks on the pool.
TEST(TextDecoderConcurrencyTest, AThreadLimitedModelKeepsItsCacheCopiesToItsLimit) {
    if (platform::ml::ThreadPool::shared().slotCount() < 2) GTEST_SKIP() << "the shared pool has a single thread";
    parlo::testing::TestFolder folder;
    auto dimensions = parlo::testing::whisperTestModels().front().dimensions;
    dimensions.nTextLayer = 8;
    const auto urls = tools::ml::writeWhisperTestModels(folder.path(), dimensions, {});
    AudioEncoder encoder;
    encoder.loadModel(urls.audioEncoder, platform::ml::ComputeUnits::cpuOnly, false);
    const auto encoded = encoder.encodeFeatures(
        parlo::testing::inputFeatures(dimensions.nMels, 2 * dimensions.nAudioCtx));
    ASSERT_TRUE(encoded);
    const DecodingOptions options{.language = "en",
                                  .sampleLength = 8,
                                  .withoutTimestamps = true,
                                  .firstTokenLogProbThreshold = std::nullopt};

    const std::vector<std::optional<std::size_t>> limits{std::nullopt, 1, 2};
    for (const auto& threads : limits) {
        SCOPED_TRACE(threads ? std::to_string(*threads) + " threads" : "no limit");
        const auto decoder = std::make_shared<TextDecoder>();
        decoder->loadModel(urls.textDecoder, platform::ml::ComputeUnits::cpuOnly, false, threads);
        decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        decoder->prefillData()->loadModel(urls.textDecoderContextPrefill, platform::ml::ComputeUnits::cpuOnly, false,
                                          threads);
        decoder->setTokenizer(testing::whisperTokenizer());
        decoder->setIsModelMultilingual(true);
        auto inputs = decoder->prepareDecoderInputs({special().startOfTranscriptToken});
        std::size_t prefilling = 0, decoding = 0;
        {
            platform::ml::ThreadPool::Tally tally;
            decoder->prefillDecoderInputs(*inputs, options);
            prefilling = tally.mostAllowed();
        }
        {
            platform::ml::ThreadPool::Tally tally;
            GreedyTokenSampler sampler(Half(0.0f), special().endToken, options);
            decoder->decodeText(*encoded, *inputs, sampler, options);
            decoding = tally.mostAllowed();
        }
        if (threads) {
            // One thread runs everything on the caller, handing the pool jobs of one seat or none.
            EXPECT_LE(prefilling, *threads);
            EXPECT_LE(decoding, *threads);
        } else {
            // Unlimited, both spread over the pool, so the limits above are what held them.
            EXPECT_GE(prefilling, 2u);
            EXPECT_GE(decoding, 2u);
        }
    }
}

}  // namespace
}  // namespace sonara
