/*
 * Runs word timing end to end on alignment weights from a small generated decoder instead of
 * hand-made ones. A token list with two timestamped sentences is cut into segments, the same list
 * is fed through the decoder to get one alignment row per token, and both go to the word timing
 * step. The resulting times cannot be predicted by hand, so the test checks relations: order,
 * limits of the segments, probability, and that no token or character is lost.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "platform/ml/Model.h"
#include "tests/engine/Core/Text/SeekerTestTokens.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/ml/WhisperTestModels.h"
#include "tools/ml/DecoderState.h"

namespace sonara {
namespace {

using namespace seekertest;
using platform::ml::DataType;
using platform::ml::Model;
using platform::ml::MultiArray;

// Runs a generated tiny decoder over `tokens` and collects its alignment rows the way the decoding loop
// does: the step at position t writes row t + 1.
MultiArray alignmentOfTinyModel(const Ids& tokens) {
    // Declared before the decoder, so it is destroyed after the model loaded from its files.
    parlo::testing::TestFolder folder;
    const auto& m = parlo::testing::whisperTestModels().front();
    tools::ml::TestModelOptions options;
    options.seed = m.seed;
    options.contextPrefill = false;
    const auto paths = tools::ml::writeWhisperTestModels(folder.path(), m.dimensions, options);
    const auto decoder = Model::load(paths.textDecoder);
    const auto encoded = *Model::load(paths.audioEncoder)
                              ->predict({{"melspectrogram_features",
                                          parlo::testing::inputFeatures(m.dimensions.nMels, 3000)}})
                              .featureValue("encoder_output_embeds");
    tools::ml::DecoderState state(*decoder);
    std::int64_t frames = 0;
    MultiArray weights({1, 1}, DataType::float16);
    // The last token is never fed, because its row comes from the step before it. Row 0 belongs to
    // the first token and is written by no step.
    for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
        const auto outputs = state.step(static_cast<std::int32_t>(tokens[t]), encoded);
        const auto row = *outputs.featureValue("alignment_heads_weights");
        // The frame count is known only from the first output, so the matrix gets its real size
        // here, with one row for each token.
        if (frames == 0) {
            frames = row.shape().back();
            weights = MultiArray({static_cast<std::int64_t>(tokens.size()), frames}, DataType::float16);
        }
        // The offset counts in bytes of one output row, which works because a matrix row has the
        // same frame count and element type.
        std::memcpy(static_cast<std::byte*>(weights.mutableRawData()) + (t + 1) * row.byteCount(), row.rawData(),
                    row.byteCount());
    }
    return weights;
}

TEST(SegmentSeekerModelTest, TinyModelWordsAreOrderedInsideTheirSegmentsAndSpellTheirText) {
    const auto& special = tokenizer().specialTokens();
    Ids tokens{special.startOfTranscriptToken, special.englishToken, special.transcribeToken, T(0)};
    for (auto t : textIds(" The quick brown fox, jumps.")) tokens.push_back(t);
    // The doubled timestamp is what makes the seeker cut here and return two segments.
    tokens.insert(tokens.end(), {T(2.5), T(2.5)});
    for (auto t : textIds(" Over the (lazy) dog!")) tokens.push_back(t);
    tokens.insert(tokens.end(), {T(5), special.endToken});

    DecodingResult result;
    result.tokens = tokens;
    for (auto t : tokens) result.tokenLogProbs.push_back({{t, -0.3f}});
    const SegmentSeeker seeker;
    // The seek of 32000 samples is 2 s at 16000 Hz, and the later call gets the same seek and 2.0
    // s, so word and segment times share one offset.
    const auto window = seeker.findSeekPointAndSegments(result, {}, 0, 32000, 480000, 16000, timeToken(), 0,
                                                        tokenizer());
    ASSERT_EQ(window.segments->size(), 2u);

    const auto weights = alignmentOfTinyModel(tokens);
    const auto got = seeker.addWordTimestamps(*window.segments, weights, tokenizer(), 32000, 480000,
                                              Constants::defaultPrependPunctuations,
                                              Constants::defaultAppendPunctuations, 2.0f, {}, {}, 0);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    // Not reset between segments, so the first word of the second segment is also held against the
    // last word of the first.
    float previousEnd = 0;
    for (const auto& segment : *got) {
        ASSERT_TRUE(segment.words.has_value());
        ASSERT_FALSE(segment.words->empty());
        Ids wordTokens;
        std::string wordTexts;
        for (const auto& w : *segment.words) {
            EXPECT_LE(previousEnd, w.start) << w.word;
            EXPECT_LE(w.start, w.end) << w.word;
            EXPECT_GE(w.start, segment.start) << w.word;
            EXPECT_LE(w.end, segment.end) << w.word;
            EXPECT_NEAR(w.probability, 0.74f, 0.005f);  // e^-0.3, rounded to two places
            previousEnd = w.end;
            wordTokens.insert(wordTokens.end(), w.tokens.begin(), w.tokens.end());
            wordTexts += w.word;
        }
        Ids textTokens;
        for (auto t : segment.tokens) {
            // Leaves out the prompt and the timestamps, which belong to a segment but to none of
            // its words.
            if (t < special.specialTokenBegin) textTokens.push_back(t);
        }
        EXPECT_EQ(wordTokens, textTokens);
        // Joining punctuation to its neighbours must neither drop nor reorder text, so the words
        // put together give the decoded segment.
        EXPECT_EQ(wordTexts, tokenizer().decode(textTokens));
    }
}

}  // namespace
}  // namespace sonara
