/*
 * Drives the process-wide logger through a callback that collects delivered lines, and checks
 * which levels get through, how values are joined, and how timing and memory figures are written.
 * The logger outlives the fixture, so its callback has to be gone before the fixture and its line
 * buffer are destroyed. Tests that install no callback and change no level do without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/Logging.h"

namespace ferrox {
namespace {

using Level = Logging::LogLevel;

// Installs a capturing callback and restores the shared logger afterwards.
class LoggingTest : public testing::Test {
protected:
    void SetUp() override {
        // The level is saved but not set here, so a test that expects particular lines must choose
        // its own threshold first.
        previousLevel_ = Logging::shared().logLevel();
        Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(previousLevel_);
    }
    std::vector<std::string> lines;

private:
    Level previousLevel_{};
};

TEST_F(LoggingTest, ThresholdDecidesWhichCallsDeliver) {
    struct Case {
        Level level;
        bool debug, info, error;
    };
    const Case cases[] = {
        {Level::none, false, false, false},
        {Level::error, false, false, true},
        {Level::info, false, true, true},
        {Level::debug, true, true, true},
    };
    for (const auto& c : cases) {
        lines.clear();
        Logging::shared().setLogLevel(c.level);
        Logging::debug("d");
        Logging::info("i");
        Logging::error("e");
        std::vector<std::string> expected;
        if (c.debug) expected.push_back("d");
        if (c.info) expected.push_back("i");
        if (c.error) expected.push_back("e");
        EXPECT_EQ(lines, expected) << "level " << static_cast<int>(c.level);
        // A level passes when it is at or above the threshold in numeric order. With the threshold
        // at info, info and error pass and debug does not; with none, nothing passes.
        for (auto level : {Level::debug, Level::info, Level::error}) {
            EXPECT_EQ(Logging::enabled(level),
                      static_cast<int>(level) >= static_cast<int>(c.level) && c.level != Level::none);
        }
        // none serves as a threshold and not as the level of a message, so it is reported as
        // disabled whatever the threshold is.
        EXPECT_FALSE(Logging::enabled(Level::none));
    }
}

TEST_F(LoggingTest, ValuesAreJoinedWithTheSeparatorAndNoTerminator) {
    Logging::shared().setLogLevel(Level::debug);
    Logging::info("value", 3);
    Logging::debug("float", 0.5f, "double", 100.0, "bool", true, "neg", -7L);
    // A call without values still delivers a line, an empty one.
    Logging::error();
    // The separator goes between the values, but the terminator "!!" does not reach the callback.
    // The double 100.0 above keeps its decimal and arrives as "100.0".
    Logging::shared().log({"a", "b", "c"}, ", ", "!!", Logging::LogType::info);
    EXPECT_EQ(lines, (std::vector<std::string>{"value 3", "float 0.5 double 100.0 bool true neg -7", "", "a, b, c"}));
}

TEST_F(LoggingTest, CallbackCanBeRemovedAndReplaced) {
    Logging::shared().setLogLevel(Level::info);
    EXPECT_TRUE(static_cast<bool>(Logging::shared().loggingCallback()));
    std::vector<std::string> other;
    Logging::shared().setLoggingCallback([&](const std::string& line) { other.push_back(line); });
    Logging::info("to the other");
    // Setting a callback replaces the earlier one; the two do not both receive the line.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(other, std::vector<std::string>{"to the other"});
    // The callback refers to the local vector, so it is removed while that vector still exists.
    // TearDown would run after its destruction.
    Logging::shared().setLoggingCallback(nullptr);
    EXPECT_FALSE(static_cast<bool>(Logging::shared().loggingCallback()));
}

TEST(LoggingLevelTest, RawValuesMapToLevels) {
    EXPECT_EQ(Logging::logLevelFromRawValue(1), Level::debug);
    EXPECT_EQ(Logging::logLevelFromRawValue(2), Level::info);
    EXPECT_EQ(Logging::logLevelFromRawValue(3), Level::error);
    EXPECT_EQ(Logging::logLevelFromRawValue(4), Level::none);
    // Valid raw values run from 1 to 4, so 0 and 5 lie just outside either end.
    for (int bad : {0, 5, -1}) EXPECT_EQ(Logging::logLevelFromRawValue(bad), std::nullopt) << bad;
}

TEST(LoggingFormatTest, TimeWithPercentage) {
    struct Case {
        double time, runs, full;
        const char* expected;
    };
    // Time comes in seconds and the full duration in milliseconds. In the first row 0.5 s is 500
    // ms, over 10 runs 50 ms each, and 500 of 2000 is 25%. Zero runs give 0.00 per run instead of
    // a division by zero, while a zero full duration shows as inf or nan. Widths are minimums, so
    // the seven-digit run count is printed whole.
    const Case cases[] = {
        {0.5, 10, 2000, "  500.00 ms /     10 runs (   50.00 ms/run) 25.00%"},
        {0.25, 0, 1000, "  250.00 ms /      0 runs (    0.00 ms/run) 25.00%"},
        {12.3456, 1234567, 12345.6, "12345.60 ms / 1234567 runs (    0.01 ms/run) 100.00%"},
        {1, 1, 0, " 1000.00 ms /      1 runs ( 1000.00 ms/run)   inf%"},
        {0, 1, 0, "    0.00 ms /      1 runs (    0.00 ms/run)   nan%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Logging::formatTimeWithPercentage(c.time, c.runs, c.full), c.expected);
    }
    // Very large figures are not cut off.
    const auto huge = Logging::formatTimeWithPercentage(1e200, 1, 1);
    // 1e200 s is 1e203 ms, a number of 204 digits. It appears as the total and per run, and the
    // percentage is two digits longer, which takes the text past 600 characters.
    EXPECT_GT(huge.size(), 600u);
    EXPECT_TRUE(huge.ends_with("%")) << huge;
}

TEST_F(LoggingTest, MemoryUsageIsTheResidentSizeInMebibytes) {
    const auto before = Logging::getMemoryUsage();
    EXPECT_GT(before, 0u);
    // Touching 64 MiB raises the figure by about that much.
    std::vector<char> block(64u << 20, 1);
    const auto after = getMemoryUsage();
    // The margin of 4 MiB allows for other changes in resident size between the two readings.
    // Reading an element in the message keeps the block in use after the measurement.
    EXPECT_GE(after, before + 60) << "block " << static_cast<int>(block[block.size() / 2]);

    Logging::shared().setLogLevel(Level::info);
    // The memory line is logged at debug level, so a threshold of info silences it.
    Logging::logCurrentMemoryUsage("quiet");
    EXPECT_TRUE(lines.empty());
    Logging::shared().setLogLevel(Level::debug);
    logCurrentMemoryUsage("after load");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("after load - Memory usage: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" MB")) << lines[0];
    // stoull stops at the space before MB, so the suffix need not be cut off. The logged figure is
    // a new reading, hence the tolerance of 8 on both sides.
    const auto figure = std::stoull(lines[0].substr(std::string("after load - Memory usage: ").size()));
    EXPECT_GE(figure, after - 8);
    EXPECT_LE(figure, after + 8);
}

}  // namespace
}  // namespace ferrox
