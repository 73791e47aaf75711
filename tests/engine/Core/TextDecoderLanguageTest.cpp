/*
 * Runs language detection on a scripted decoder: a script fixes the logits the model answers with,
 * `detect` makes one call, and the test compares the result, the inputs left behind and the log.
 * The decoder records the steps it ran, so the first test can show that a single step at position
 * 0 is enough. Inputs may arrive already used, so two tests spoil the input token first and check
 * what detection resets. The others cover a code the engine does not support, how long the
 * language filter is kept, and the errors, including how far the inputs had changed when each was
 * thrown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using testing::Ids;
using testing::ScriptedTextDecoder;

const MultiArray& encoderOutput() { return ScriptedTextDecoder::encoderOutput(); }

// Position 0 favours `language` at `logit`, and a text token even more, which the language filter removes.
ScriptedTextDecoder::Script favouring(std::int64_t language, float logit) {
    // Both arguments are ignored, so the answer is the same at whatever position the decoder
    // steps. Capturing by value lets the script outlive this call.
    return [=](std::int64_t, std::int64_t) { return ScriptedTextDecoder::Choice{language, logit, 1000, 20.0f}; };
}

// The sampler's temperature of 0 makes the choice a plain maximum, so runs repeat exactly. The
// options name "ru", which no test expects back: the answer has to come from the logits and not
// from the requested language.
DecodingResult detect(TextDecoder& decoder, DecodingInputsType& inputs) {
    const auto eot = testing::whisperTokenizer()->specialTokens().endToken;
    GreedyTokenSampler sampler(Half(0.0f), eot, {});
    return decoder.detectLanguage(encoderOutput(), inputs, sampler, {.language = "ru"}, Half(0.4f));
}

// Raw bit patterns make the comparison exact, even for values such as NaN that never equal
// themselves. An int32 mask keeps just its low 16 bits here, which is enough for masks of small
// numbers; a mask of another type is read as Half.
std::vector<std::uint16_t> bits(const MultiArray& mask) {
    std::vector<std::uint16_t> values;
    if (mask.dataType() == DataType::int32) {
        for (auto v : mask.data<std::int32_t>()) values.push_back(std::uint16_t(v));
    } else {
        for (auto v : mask.data<Half>()) values.push_back(v.bits);
    }
    return values;
}

TEST(TextDecoderLanguageTest, PicksTheLikeliestLanguageOnFreshMasks) {
    const auto tokenizer = testing::whisperTokenizer();
    const auto& s = tokenizer->specialTokens();
    struct Case {
        std::string code;
        float logit;
        std::int64_t prefilled;
    };
    // The cases vary the lead of the chosen token and whether the cache already counts 3
    // positions. Neither may change which language is picked or where the step happens.
    for (const auto& c : std::vector<Case>{{"de", 2.0f, 0}, {"ja", 0.5f, 3}, {"en", 6.0f, 3}}) {
        SCOPED_TRACE(c.code);
        const auto token = *tokenizer->convertTokenToId("<|" + c.code + "|>");
        const auto decoder = std::make_shared<ScriptedTextDecoder>(favouring(token, c.logit));
        auto prepared = decoder->prepareDecoderInputs({s.startOfTranscriptToken});
        auto& inputs = dynamic_cast<DecodingInputs&>(*prepared);
        ScriptedTextDecoder::prefill(inputs, c.prefilled);
        // A stale token that the model must never see: detection has to overwrite it with the
        // start-of-transcript token before its step.
        inputs.inputIds().mutableData<std::int32_t>()[0] = 77;
        // Taken after the prefill, so the comparison further down asks for the masks as detection
        // found them, not as they were when first prepared.
        const auto updateBefore = bits(inputs.kvCacheUpdateMask());
        const auto paddingBefore = bits(inputs.decoderKeyPaddingMask());

        testing::LogCapture log;
        const auto result = detect(*decoder, inputs);

        EXPECT_EQ(result.language, c.code);
        // Only language tokens compete: the chosen one at its logit, every other at 0.
        const double others = double(tokenizer->allLanguageTokens().size() - 1);
        // The log of the softmax: each of the other language tokens adds e^0 = 1 to the sum. For
        // "de" at logit 2 that is 2 - ln(7.39 + others).
        const double expected = c.logit - std::log(std::exp(double(c.logit)) + others);
        ASSERT_EQ(result.languageProbs.size(), 1u);
        EXPECT_NEAR(result.languageProbs.at(c.code), expected, 2e-3);
        EXPECT_EQ(decoder->steps(), (std::vector<ScriptedTextDecoder::Step>{{0, s.startOfTranscriptToken}}));
        EXPECT_EQ(decoder->violations(), std::vector<std::string>{});
        // The token and the cache length stay reset after the call, so the inputs stand at
        // position 0 even where 3 positions were prefilled.
        EXPECT_EQ(inputs.inputIds().data<std::int32_t>()[0], s.startOfTranscriptToken);
        EXPECT_EQ(inputs.cacheLength().data<std::int32_t>()[0], 0);
        EXPECT_EQ(bits(inputs.kvCacheUpdateMask()), updateBefore);
        EXPECT_EQ(bits(inputs.decoderKeyPaddingMask()), paddingBefore);

        EXPECT_TRUE(result.tokens.empty());
        EXPECT_TRUE(result.tokenLogProbs.empty());
        EXPECT_TRUE(result.text.empty());
        EXPECT_EQ(result.avgLogProb, 0.0f);
        EXPECT_EQ(result.temperature, 0.0f);
        EXPECT_FALSE(result.cache);
        EXPECT_FALSE(result.fallback);
        ASSERT_TRUE(result.timings);
        // The maximum double marks a time that was not recorded. Detection adds to the prediction
        // time but does not count as a decoding loop.
        EXPECT_EQ(result.timings->pipelineStart, std::numeric_limits<double>::max());
        EXPECT_EQ(result.timings->firstTokenTime, std::numeric_limits<double>::max());
        EXPECT_EQ(result.timings->inputAudioSeconds, 0.001);
        EXPECT_GT(result.timings->decodingPredictions, 0.0);
        EXPECT_EQ(result.timings->totalDecodingLoops, 0.0);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Detecting language...", "Detected language: " + c.code}));
    }
}

// The wrapped tokenizer is given the transcribe token as a language, so detection settles on a
// code that names none. The result then says "en" while the probability stays under the raw code:
// looking up `result.language` in `languageProbs` finds nothing in this case.
TEST(TextDecoderLanguageTest, UnknownCodeBecomesEnglishAndKeepsItsProbability) {
    const auto base = testing::whisperTokenizer();
    const auto transcribe = base->specialTokens().transcribeToken;
    const auto decoder = std::make_shared<ScriptedTextDecoder>(favouring(transcribe, 5.0f));
    decoder->setTokenizer(std::make_shared<testing::LanguageTokenizer>(base, Ids{transcribe}));
    auto inputs = decoder->prepareDecoderInputs({base->specialTokens().startOfTranscriptToken});
    // Captures errors only, so the ordinary detection messages do not get into the comparison.
    testing::LogCapture errors(Logging::LogLevel::error);
    const auto result = detect(*decoder, *inputs);
    EXPECT_EQ(result.language, "en");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_LT(result.languageProbs.at("transcribe"), 0.0f);
    EXPECT_EQ(errors.lines(),
              std::vector<std::string>{"Detected language transcribe is not supported, defaulting to en"});
}

// Follows one filter through its life: absent until the first detection, the same object on the
// second, dropped by an unload and built anew afterwards. Its size has to match the logits of the
// model, so it must not survive a change of model.
TEST(TextDecoderLanguageTest, FilterIsBuiltOnceAndAgainAfterAnUnload) {
    const auto en = testing::whisperTokenizer()->specialTokens().englishToken;
    const auto decoder = std::make_shared<ScriptedTextDecoder>(favouring(en, 3.0f));
    auto inputs = decoder->prepareDecoderInputs({50258});
    EXPECT_FALSE(decoder->languageLogitsFilter());
    detect(*decoder, *inputs);
    // Holding this pointer to the end keeps the first filter allocated, so the second cannot land
    // on the same address and the final inequality is reliable.
    const auto first = decoder->languageLogitsFilter();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->logitsDim(), *decoder->logitsSize());
    EXPECT_EQ(first->sampleBegin(), 0);
    detect(*decoder, *inputs);
    EXPECT_EQ(decoder->languageLogitsFilter(), first);
    decoder->unloadModel();
    EXPECT_FALSE(decoder->languageLogitsFilter());
    EXPECT_EQ(detect(*decoder, *inputs).language, "en");
    const auto second = decoder->languageLogitsFilter();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

// Each case takes away one thing detection needs. A missing tokenizer or model is reported before
// the inputs are touched; missing logits and foreign inputs are reported after the token and cache
// length have been reset.
TEST(TextDecoderLanguageTest, RefusesWhatItCannotDetectWith) {
    const auto sot = testing::whisperTokenizer()->specialTokens().startOfTranscriptToken;
    enum class Setup { noTokenizer, noModel, noLogits, foreignInputs };
    struct Case {
        std::string name;
        Setup setup;
        WhisperError::Kind kind;
        std::string message;
        // True when the first token and the cache length were already overwritten at the time of
        // the throw.
        bool inputsWritten;
        std::vector<std::string> errorLines;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"no tokenizer", Setup::noTokenizer, WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable", false, {}},
        {"no model", Setup::noModel, WhisperError::Kind::modelsUnavailable, "Failed to read logits size from model", false,
         {}},
        {"no logits", Setup::noLogits, WhisperError::Kind::decodingLogitsFailed,
         "Unable to decode logits from the model output", true, {"Unable to decode logits"}},
        {"foreign inputs", Setup::foreignInputs, WhisperError::Kind::prepareDecoderInputsFailed,
         "DecodingInputsType must be DecodingInputs", true, {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedTextDecoder>(favouring(sot + 1, 3.0f));
        std::shared_ptr<DecodingInputsType> inputs = scripted->prepareDecoderInputs({sot});
        std::shared_ptr<TextDecoder> decoder = scripted;
        if (c.setup == Setup::noTokenizer) decoder->setTokenizer(nullptr);
        if (c.setup == Setup::noModel) {
            decoder = std::make_shared<TextDecoder>();
            // With a tokenizer in place, the missing model is the one thing left to complain
            // about.
            decoder->setTokenizer(testing::whisperTokenizer());
        }
        if (c.setup == Setup::noLogits) scripted->noLogitsFrom = 0;
        if (c.setup == Setup::foreignInputs) inputs = std::make_shared<testing::ForeignInputs>();
        // Neither 7 nor 5 is a value detection writes (the start-of-transcript token and 0), so
        // untouched inputs can be told from reset ones.
        inputs->inputIds().mutableData<std::int32_t>()[0] = 7;
        inputs->cacheLength().mutableData<std::int32_t>()[0] = 5;

        testing::LogCapture errors(Logging::LogLevel::error);
        try {
            detect(*decoder, *inputs);
            ADD_FAILURE() << "detected";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(inputs->inputIds().data<std::int32_t>()[0], c.inputsWritten ? sot : 7);
        EXPECT_EQ(inputs->cacheLength().data<std::int32_t>()[0], c.inputsWritten ? 0 : 5);
        EXPECT_EQ(errors.lines(), c.errorLines);
    }
}

}  // namespace
}  // namespace sonara
