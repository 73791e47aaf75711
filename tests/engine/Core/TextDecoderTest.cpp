/*
 * Checks the parts of the text decoder that can be tested without decoding a window. The first
 * test loads generated models and reads their dimensions back, then unloads them; the second asks
 * for a prediction with no model at all. The other two use a scripted decoder with a null script,
 * since neither runs a model step: one builds the logits filters for different options, and the
 * other prints the debug table of the caches and compares it line by line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/Core/TextDecoder.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Core/StageTestModels.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/platform/ml/WhisperTestModels.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using testing::Ids;
using testing::ScriptedTextDecoder;

// Two models of equal dimensions are loaded, one of them without the alignment output. Their sizes
// must read the same, and support for word timestamps is the only difference. Unloading then has
// to clear what came with the model and keep what the caller set.
TEST(TextDecoderTest, DimensionsFollowTheLoadedModel) {
    const auto& d = parlo::testing::whisperTestModels().front().dimensions;
    parlo::testing::TestFolder folder;
    tools::ml::TestModelOptions withoutAlignment;
    withoutAlignment.decoder.alignmentOutput = false;
    // Only the `textDecoder` path of the written models is used, so the context prefill model can
    // be left out.
    withoutAlignment.contextPrefill = false;
    const auto plain = tools::ml::writeWhisperTestModels(folder.path(), d, withoutAlignment).textDecoder;
    struct Case {
        std::string name;
        std::filesystem::path model;
        bool wordTimestamps;
    };
    for (const auto& c :
         std::vector<Case>{{"alignment output", testing::StageTestModels::shared().paths.textDecoder, true},
                           {"no alignment output", plain, false}}) {
        SCOPED_TRACE(c.name);
        TextDecoder decoder;
        decoder.loadModel(c.model, ComputeUnits::cpuOnly, false);
        EXPECT_EQ(decoder.supportsWordTimestamps(), c.wordTimestamps);
        EXPECT_EQ(decoder.logitsSize(), d.nVocab);
        // The width covers all decoder layers together: a state of 384 over 4 layers would give
        // 1536.
        EXPECT_EQ(decoder.kvCacheEmbedDim(), d.nTextState * d.nTextLayer);
        EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), d.nTextCtx);
        EXPECT_EQ(decoder.windowSize(), d.nAudioCtx);
        EXPECT_EQ(decoder.embedSize(), d.nAudioState);

        decoder.setTokenizer(testing::whisperTokenizer());
        decoder.setIsModelMultilingual(true);
        // Set so that the unload has something to clear; otherwise the check on `prefillData`
        // below would pass without proving anything.
        decoder.setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        decoder.unloadModel();
        EXPECT_FALSE(decoder.model());
        EXPECT_FALSE(decoder.prefillData());
        EXPECT_FALSE(decoder.supportsWordTimestamps());
        // The dimensions become empty optionals after an unload rather than keeping the old
        // numbers, so callers must test them before use.
        for (const auto& dimension : {decoder.logitsSize(), decoder.kvCacheEmbedDim(),
                                      decoder.kvCacheMaxSequenceLength(), decoder.windowSize(), decoder.embedSize()}) {
            EXPECT_FALSE(dimension);
        }
        // The tokenizer and the multilingual flag are set by the caller and not read from the
        // model, so they survive the unload and need not be set again for the next one.
        EXPECT_TRUE(decoder.tokenizer());
        EXPECT_TRUE(decoder.isModelMultilingual());
    }
}

// A missing model is reported by an empty answer and not by an exception. The overload taking a
// struct still returns an object, with its logits and cache empty, while the one taking seven
// arrays returns an empty result, so callers of the first must look inside. One dummy array can
// stand for every input because nothing is run on it.
TEST(TextDecoderTest, PredictionWithoutAModelGivesAnEmptyOutput) {
    TextDecoder decoder;
    const MultiArray one({1}, DataType::int32);
    const TextDecoderMLMultiArrayInputType inputs{one, one, one, one, one, one, one};
    const auto output = decoder.predictLogits(inputs);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->logits);
    EXPECT_FALSE(output->cache);
    EXPECT_FALSE(decoder.predictLogits(one, one, one, one, one, one, one));
}

// A filter the engine's configuration adds; it never changes anything.
struct ConfiguredFilter : LogitsFiltering {
    MultiArray& filterLogits(MultiArray& logits, std::span<const std::int64_t>) const override { return logits; }
};

// The order is fixed: configured filters first, then blank suppression, token suppression and the
// timestamp rules. `kinds` lists the expected sequence for each case; the expected index and token
// list matter only in cases that contain the matching filter.
TEST(TextDecoderTest, WindowFiltersComeInTheirOrderWithTheirSettings) {
    const auto tokenizer = testing::whisperTokenizer();
    const auto& s = tokenizer->specialTokens();
    const auto configured = std::make_shared<const ConfiguredFilter>();
    enum class Kind { configured, blank, tokens, timestamps };
    struct Case {
        std::string name;
        DecodingOptions options;
        bool withConfigured;
        std::vector<Kind> kinds;
        // The initial timestamp limit in steps of 0.02 seconds: 1.0 gives 50 and -0.5 gives -25.
        // Empty means no limit, which is also what NaN, infinity and values too large for an index
        // must yield.
        std::optional<std::int64_t> maxInitialIndex;
        // Special tokens are taken out of the requested list: {5, end, 7, first timestamp} leaves
        // {5, 7}.
        Ids suppressed;
    };
    // At 50 steps a second this makes 5e31, far above the largest 64-bit integer near 9.2e18.
    // Converting it would be undefined behaviour, so the limit has to be dropped before the
    // conversion.
    const float huge = 1e30f;
    const std::vector<Case> cases = {
        // clang-format off
        {"defaults", {}, false, {Kind::timestamps}, std::nullopt, {}},
        {"everything", {.maxInitialTimestamp = 1.0f, .suppressBlank = true, .suppressTokens = {5, s.endToken, 7, s.timeTokenBegin}},
         true, {Kind::configured, Kind::blank, Kind::tokens, Kind::timestamps}, 50, {5, 7}},
        {"without timestamps", {.withoutTimestamps = true, .suppressBlank = true}, false, {Kind::blank}, std::nullopt, {}},
        {"negative initial timestamp", {.maxInitialTimestamp = -0.5f}, false, {Kind::timestamps}, -25, {}},
        {"initial timestamp not a number", {.maxInitialTimestamp = std::nanf("")}, false, {Kind::timestamps}, std::nullopt, {}},
        {"infinite initial timestamp", {.maxInitialTimestamp = INFINITY}, false, {Kind::timestamps}, std::nullopt, {}},
        {"initial timestamp past any index", {.maxInitialTimestamp = huge}, false, {Kind::timestamps}, std::nullopt, {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTextDecoder decoder(nullptr);
        decoder.setIsModelMultilingual(true);
        if (c.withConfigured) decoder.setLogitsFilters(std::vector<std::shared_ptr<const LogitsFiltering>>{configured});
        // The two positions differ so that a mix-up shows: the blank and timestamp filters must
        // both begin at 7, not at 3.
        const auto filters = decoder.createLogitsFilters(c.options, 3, 7, *tokenizer);
        ASSERT_EQ(filters.size(), c.kinds.size());
        for (std::size_t i = 0; i < filters.size(); ++i) {
            const auto* filter = filters[i].get();
            switch (c.kinds[i]) {
                case Kind::configured: EXPECT_EQ(filter, configured.get()); break;
                case Kind::blank: {
                    // The cast proves the concrete type at this place in the order. The assertion
                    // after it has to stop the test, because the next line dereferences the
                    // pointer.
                    const auto* blank = dynamic_cast<const SuppressBlankFilter*>(filter);
                    ASSERT_TRUE(blank);
                    EXPECT_EQ(blank->sampleBegin(), 7);
                    break;
                }
                case Kind::tokens: {
                    const auto* tokens = dynamic_cast<const SuppressTokensFilter*>(filter);
                    ASSERT_TRUE(tokens);
                    EXPECT_EQ(tokens->suppressTokens(), c.suppressed);
                    break;
                }
                case Kind::timestamps: {
                    const auto* rules = dynamic_cast<const TimestampRulesFilter*>(filter);
                    ASSERT_TRUE(rules);
                    EXPECT_EQ(rules->sampleBegin(), 7);
                    EXPECT_EQ(rules->maxInitialTimestampIndex(), c.maxInitialIndex);
                    EXPECT_TRUE(rules->isModelMultilingual());
                    break;
                }
            }
        }
    }
}

TEST(TextDecoderTest, CacheTableShowsTheFirstRowsOfTheDecoderState) {
    ScriptedTextDecoder decoder(nullptr);
    auto prepared = decoder.prepareDecoderInputs({50258});
    auto& inputs = dynamic_cast<DecodingInputs&>(*prepared);
    ScriptedTextDecoder::prefill(inputs, 3);
    inputs.inputIds().mutableData<std::int32_t>()[0] = 50363;
    // Row i of the alignment weights starts at i × frames; 1500 would read far past this [224, 6] array.
    inputs.alignmentWeights().mutableData<Half>()[2 * ScriptedTextDecoder::frames] = Half(0.25f);

    struct Case {
        std::int64_t prefillSize;
        // The table shows four rows more than the prefill size, but never more than the cache has:
        // 3 gives 7, while 230 would give 234 and is cut to 224.
        std::size_t rows;
    };
    for (const auto& c : std::vector<Case>{{3, 7}, {230, 224}}) {
        SCOPED_TRACE(c.prefillSize);
        testing::LogCapture log;
        decoder.debugCaches(inputs, 0, c.prefillSize);
        const auto lines = log.lines();
        // Three heading lines come first, so position i is found at `lines[3 + i]`.
        ASSERT_EQ(lines.size(), 3 + c.rows);
        EXPECT_EQ(lines[0], "--------------- DECODER INPUTS DEBUG ---------------");
        EXPECT_EQ(lines[1], "Cache Length:  3 Input Token: 50363");
        EXPECT_EQ(lines[2], "Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
        // The prefill left i + 1 as key and -(i + 1) as value at position i, which gives 1 and -1
        // here and 3 and -3 at position 2.
        EXPECT_EQ(lines[3], " 1.000000 | -1.000000 |  0.000000 |           0 |            0 | 0");
        EXPECT_EQ(lines[5], " 3.000000 | -3.000000 |  0.250000 |           0 |            0 | 2");
        // With 3 positions cached, position 3 is the next to be written: its update mask is 1 and
        // the decoder mask leaves it open. From position 4 on the decoder mask closes the cache
        // with -10000.
        EXPECT_EQ(lines[6], " 0.000000 |  0.000000 |  0.000000 |           1 |            0 | 3");
        EXPECT_EQ(lines[7], " 0.000000 |  0.000000 |  0.000000 |           0 |       -10000 | 4");
        EXPECT_EQ(lines.back().substr(lines.back().rfind('|')), "| " + std::to_string(c.rows - 1));
    }
    // The table is logged below the info level, so a capture starting at info must stay empty.
    testing::LogCapture quiet(Logging::LogLevel::info);
    decoder.debugCaches(inputs, 0, 3);
    EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sonara
