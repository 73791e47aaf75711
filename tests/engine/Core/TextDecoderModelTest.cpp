// The decoding loop end to end on a generated tiny Whisper model through the runtime (input features ->
// encoder -> decoder loop), against a greedy decode of the independent PyTorch reference. Where PyTorch is
// installed the reference decodes a longer window live; elsewhere its committed 12-position fixture serves.

#include <gtest/gtest.h>

#include <string>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/TextDecoder.h"
#include "tests/engine/Core/ScriptedTextDecoder.h"
#include "tests/engine/Core/StageTestModels.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperReference.h"

namespace sonara {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::Half;
namespace reference = platform::ml::testing;

// Runs the reference's greedy decode of `steps` positions into `out`.
void runGreedyReference(const std::filesystem::path& out, const parlo::testing::WhisperTestModel& m, int steps) {
    const auto models = testing::StageTestModels::shared().paths.textDecoder.parent_path();
    const std::string command = "/usr/bin/python3 '" + reference::referenceScript + "' outputs '" + models.string() +
                                "' '" + out.string() + "' " + reference::joined(m.prompt, ',') + " " +
                                std::to_string(steps) + " 0:" + std::to_string(m.prompt[1]);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(TextDecoderModelTest, GreedyWindowMatchesTheReferenceDecode) {
    const auto& m = parlo::testing::whisperTestModels().front();
    const auto& paths = testing::StageTestModels::shared().paths;
    parlo::testing::TestFolder folder;
    auto fixture = m.fixture();
    if (reference::torchAvailable()) {
        fixture = folder / "greedy.safetensors";
        runGreedyReference(fixture, m, 40);
    }
    const auto expected = platform::ml::SafeTensors::open(fixture);
    const auto referenceTokens = expected->find("tokens")->values<std::int32_t>();
    const auto& topLogits = *expected->find("top_logits");
    const auto& alignment = *expected->find("alignment");
    const auto steps = static_cast<std::int64_t>(referenceTokens.size());

    AudioEncoder encoder;
    encoder.loadModel(paths.audioEncoder, ComputeUnits::cpuOnly, false);
    const auto& d = m.dimensions;
    const auto encoded = encoder.encodeFeatures(parlo::testing::inputFeatures(d.nMels, 2 * d.nAudioCtx));
    ASSERT_TRUE(encoded);

    const auto decoder = std::make_shared<TextDecoder>();
    decoder->loadModel(paths.textDecoder, ComputeUnits::cpuOnly, false);
    decoder->setTokenizer(testing::whisperTokenizer());
    decoder->setIsModelMultilingual(true);
    const DecodingOptions options{.language = "en",
                                  .sampleLength = steps,
                                  .usePrefillCache = false,
                                  .withoutTimestamps = true,
                                  .firstTokenLogProbThreshold = std::nullopt};
    auto inputs = decoder->prepareDecoderInputs({m.prompt[0]});
    decoder->prefillDecoderInputs(*inputs, options);
    ASSERT_TRUE(
        std::equal(m.prompt.begin(), m.prompt.end(), inputs->initialPrompt().begin(), inputs->initialPrompt().end()));
    GreedyTokenSampler sampler(Half(0.0f), decoder->tokenizer()->specialTokens().endToken, options);
    const auto result = decoder->decodeText(*encoded, *inputs, sampler, options);

    // The result holds the token fed at every position and then the last prediction; compare the fed
    // ones while the reference's choice at the position before was clear of the tolerance.
    const auto prompt = std::int64_t(m.prompt.size());
    std::int64_t compared = 0;
    for (std::int64_t t = prompt; t < steps && t < std::int64_t(result.tokens.size()); ++t) {
        const auto top = reference::row(topLogits, std::size_t(t - 1));
        if (top[0] - top[1] <= 2 * reference::logitTolerance) break;
        ASSERT_EQ(result.tokens[std::size_t(t)], referenceTokens[std::size_t(t)]) << "position " << t;
        ++compared;
    }
    EXPECT_GE(compared, 4);

    // Row t + 1 of the alignment weights comes from the step at position t.
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    const auto rows = parlo::testing::floats(*result.cache->alignmentWeights);
    const auto frames = std::size_t(d.nAudioCtx);
    for (std::int64_t t = 0; t < prompt + compared; ++t) {
        const auto ours = std::span<const float>(rows).subspan(std::size_t(t + 1) * frames, frames);
        EXPECT_LE(reference::worstDifference(ours, 5, reference::row(alignment, std::size_t(t))),
                  reference::alignmentTolerance)
            << "position " << t;
    }
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.tokens.front(), m.prompt[0]);
}

}  // namespace
}  // namespace sonara
