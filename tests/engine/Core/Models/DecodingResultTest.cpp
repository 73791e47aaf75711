/*
 * Checks that the empty decoding result is truly blank: its strings and containers hold no
 * elements, its scores are exactly zero, and its optional parts are absent rather than present
 * with default contents.
 */
#include <gtest/gtest.h>

#include "engine/Core/Models/DecodingResult.h"

namespace sonara {
namespace {

TEST(DecodingResultTest, EmptyResultsHoldNothing) {
    const auto empty = DecodingResult::emptyResults();
    EXPECT_TRUE(empty.language.empty());
    EXPECT_TRUE(empty.languageProbs.empty());
    EXPECT_TRUE(empty.tokens.empty());
    EXPECT_TRUE(empty.tokenLogProbs.empty());
    EXPECT_TRUE(empty.text.empty());
    EXPECT_EQ(empty.avgLogProb, 0.0f);
    EXPECT_EQ(empty.noSpeechProb, 0.0f);
    EXPECT_EQ(empty.temperature, 0.0f);
    EXPECT_EQ(empty.compressionRatio, 0.0f);
    EXPECT_FALSE(empty.cache.has_value());
    EXPECT_FALSE(empty.timings.has_value());
    EXPECT_FALSE(empty.fallback.has_value());
}

}  // namespace
}  // namespace sonara
