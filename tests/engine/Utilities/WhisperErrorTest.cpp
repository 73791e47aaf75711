/*
 * Checks how WhisperError carries its kind and message, when it logs, and how two errors compare.
 * Reading errorDescription has a side effect: it writes the message to the log at error level,
 * while what() returns the same text silently. The tests therefore open a capture first and count
 * lines after the reads. Both the full list of kinds and its order are checked against the factory
 * functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using Kind = WhisperError::Kind;

TEST(WhisperErrorTest, DescriptionIsTheMessageAndLogsEachRead) {
    testing::LogCapture capture(Logging::LogLevel::error);
    // Going through all kinds makes the message differ per kind and covers a newly added one
    // without a change here.
    for (const auto kind : allCases<Kind>) {
        const std::string message = "failed in " + std::string(description(kind));
        const WhisperError error(kind, message);
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(std::string(error.what()), message);
        EXPECT_EQ(error.errorDescription(), message);
    }
    // One line per kind: of the three reads in the loop, only errorDescription logs.
    EXPECT_EQ(capture.lines().size(), allCases<Kind>.size());

    capture.clear();
    // An empty message is still logged, and nothing is remembered between reads, so two reads give
    // two empty lines.
    const auto error = WhisperError::transcriptionFailed("");
    EXPECT_EQ(error.errorDescription(), "");
    EXPECT_EQ(error.errorDescription(), "");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"", ""}));

    capture.clear();
    EXPECT_STREQ(WhisperError::loadAudioFailed("quiet").what(), "quiet");  // what() never logs
    EXPECT_TRUE(capture.lines().empty());
}

TEST(WhisperErrorTest, NothingIsLoggedAtThresholdNone) {
    // With the threshold at none even error lines are dropped, but the description is still
    // returned.
    testing::LogCapture capture(Logging::LogLevel::none);
    EXPECT_EQ(WhisperError::decodingFailed("x").errorDescription(), "x");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(WhisperErrorTest, EqualityComparesKindAndCanonicalMessage) {
    // The two spellings look alike but differ in bytes, five against six, so a plain string
    // comparison would call them unequal.
    const std::string composedE = "caf\xC3\xA9";     // é as one code point
    const std::string decomposedE = "cafe\xCC\x81";  // e + combining acute accent
    struct Case {
        WhisperError lhs;
        WhisperError rhs;
        bool equal;
    };
    // Canonical equivalence joins the two spellings of the accented word, yet plain "cafe" stays
    // different, so accents are not stripped. A different kind makes errors unequal even when
    // their messages match.
    const Case cases[] = {
        {WhisperError::loadAudioFailed("same"), WhisperError::loadAudioFailed("same"), true},
        {WhisperError::loadAudioFailed("same"), WhisperError::audioProcessingFailed("same"), false},
        {WhisperError::loadAudioFailed("a"), WhisperError::loadAudioFailed("b"), false},
        {WhisperError::modelsUnavailable(composedE), WhisperError::modelsUnavailable(decomposedE), true},
        {WhisperError::modelsUnavailable(composedE), WhisperError::tokenizerUnavailable(decomposedE), false},
        {WhisperError::modelsUnavailable("cafe"), WhisperError::modelsUnavailable(decomposedE), false},
        {WhisperError::transcriptionFailed(""), WhisperError::transcriptionFailed(""), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.lhs.what() << " / " << c.rhs.what();
        // Equality must not depend on the side an operand stands on, and the next check holds !=
        // to the exact opposite.
        EXPECT_EQ(c.rhs == c.lhs, c.equal);
        EXPECT_EQ(c.lhs != c.rhs, !c.equal);
    }
}

TEST(WhisperErrorTest, FactoriesMakeTheirKind) {
    // Rows must follow the order in which the kinds are listed, because the loop compares them by
    // position.
    const std::vector<std::pair<WhisperError, Kind>> cases = {
        {WhisperError::tokenizerUnavailable("m"), Kind::tokenizerUnavailable},
        {WhisperError::modelsUnavailable("m"), Kind::modelsUnavailable},
        {WhisperError::prefillFailed("m"), Kind::prefillFailed},
        {WhisperError::audioProcessingFailed("m"), Kind::audioProcessingFailed},
        {WhisperError::decodingLogitsFailed("m"), Kind::decodingLogitsFailed},
        {WhisperError::segmentingFailed("m"), Kind::segmentingFailed},
        {WhisperError::loadAudioFailed("m"), Kind::loadAudioFailed},
        {WhisperError::prepareDecoderInputsFailed("m"), Kind::prepareDecoderInputsFailed},
        {WhisperError::transcriptionFailed("m"), Kind::transcriptionFailed},
        {WhisperError::decodingFailed("m"), Kind::decodingFailed},
        {WhisperError::microphoneUnavailable("m"), Kind::microphoneUnavailable},
        {WhisperError::initializationError("m"), Kind::initializationError},
    };
    // A kind added without a row here fails at this point, before the loop pairs up the wrong
    // entries or reads past the end of the shorter list.
    ASSERT_EQ(cases.size(), allCases<Kind>.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first.kind(), cases[i].second);
        EXPECT_EQ(cases[i].second, allCases<Kind>[i]);  // declaration order
        EXPECT_EQ(cases[i].first.message(), "m");
    }
}

}  // namespace
}  // namespace sonara
