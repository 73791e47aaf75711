/*
 * Covers timestamp formatting, the stage loggers, signpost intervals and the shared logger.
 * Signpost events go to a process-wide recorder, which the fixture installs and removes around its
 * tests, while log lines go to a separate capture, so a test can show that one channel stays
 * silent while the other is used. An interval is begun first, and the state object it returns is
 * then passed to the matching end call.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/Utilities/Logging.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

// Installs a recorder for the test and removes it afterwards.
class SignpostTest : public ::testing::Test {
protected:
    // The recorder captures this fixture by pointer, so it must be removed before the fixture is
    // destroyed. The mutex guards the event list should a signpost come from another thread.
    void SetUp() override {
        Signposter::setRecorder([this](const SignpostEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        });
    }
    void TearDown() override { Signposter::setRecorder(nullptr); }

    // Returns a copy made under the lock, so callers can read it while further events arrive.
    std::vector<SignpostEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<SignpostEvent> events_;
};

TEST(EngineLoggingTest, FormatTimestampHasTwoDecimals) {
    struct Case {
        float seconds;
        const char* text;
    };
    // The float nearest to 1.005 lies slightly below it, so it rounds down to 1.00. The 1e30 row
    // expects all digits of the stored float, with no exponent and no cut-off.
    const Case cases[] = {
        // clang-format off
        {1.005f, "1.00"}, {0.0f, "0.00"}, {12.345678f, "12.35"}, {1.5f, "1.50"}, {-2.25f, "-2.25"},
        {3.25f, "3.25"}, {1e30f, "1000000015047466219876688855040.00"},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(Logging::formatTimestamp(c.seconds), c.text) << c.seconds;
}

TEST(EngineLoggingTest, StageLoggersNameTheirCategories) {
    struct Case {
        // References keep the identity of the objects, which the address comparison in the loop
        // relies on.
        const SystemLogger& logger;
        Signposter& signposter;
        const char* category;
    };
    const Case cases[] = {
        {Logging::AudioEncoding::logger(), Logging::AudioEncoding::signposter(), "AudioEncoding"},
        {Logging::FeatureExtractor::logger(), Logging::FeatureExtractor::signposter(), "FeatureExtractor"},
        {Logging::TranscribeTask::logger(), Logging::TranscribeTask::signposter(), "TranscribeTask"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.logger.subsystem(), "com.ferrox.sonara");
        EXPECT_EQ(c.logger.category(), c.category);
        // The signposter must hold the very logger its stage hands out, not an equal copy.
        EXPECT_EQ(&c.signposter.logger(), &c.logger);
    }
    EXPECT_EQ(&Logging::AudioEncoding::signposter(), &Logging::AudioEncoding::signposter());
}

TEST_F(SignpostTest, IntervalsEmitBeginAndEndUnderOneIdentifier) {
    testing::LogCapture capture(Logging::LogLevel::debug);
    auto& signposter = Logging::AudioEncoding::signposter();
    auto first = Logging::beginSignpost("EncodeAudio", signposter);
    auto second = Logging::beginSignpost("Decode", Logging::TranscribeTask::signposter());
    EXPECT_NE(first.signpostID(), 0u);
    EXPECT_TRUE(first.isOpen());
    Logging::endSignpost("EncodeAudio", first, signposter);
    EXPECT_FALSE(first.isOpen());
    // Ending a closed interval is tolerated: it emits another end event under the same identifier,
    // with an error message. This makes five events, two begins and three ends.
    Logging::endSignpost("EncodeAudio", first, signposter);
    Logging::endSignpost("Decode", second, Logging::TranscribeTask::signposter());

    const auto events = this->events();
    // Stops the test on a wrong count, since the loop below indexes the expected table by event
    // position.
    ASSERT_EQ(events.size(), 5u);
    struct Expected {
        SignpostEvent::Kind kind;
        const char* category;
        const char* name;
        std::uint64_t id;
        const char* message;
    };
    using Kind = SignpostEvent::Kind;
    const Expected expected[] = {
        {Kind::intervalBegin, "AudioEncoding", "EncodeAudio", first.signpostID(), ""},
        {Kind::intervalBegin, "TranscribeTask", "Decode", second.signpostID(), ""},
        {Kind::intervalEnd, "AudioEncoding", "EncodeAudio", first.signpostID(), ""},
        {Kind::intervalEnd, "AudioEncoding", "EncodeAudio", first.signpostID(), "[Error] Interval already ended"},
        {Kind::intervalEnd, "TranscribeTask", "Decode", second.signpostID(), ""},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(events[i].subsystem, "com.ferrox.sonara") << i;
        EXPECT_EQ(events[i].category, expected[i].category) << i;
        EXPECT_EQ(events[i].name, expected[i].name) << i;
        EXPECT_EQ(events[i].signpostID, expected[i].id) << i;
        EXPECT_EQ(events[i].message, expected[i].message) << i;
    }
    // Signposts stay apart from the engine log.
    EXPECT_TRUE(capture.lines().empty());
}

// Two intervals with the same name are open at once here, so only the identifier can tell their
// events apart.
TEST_F(SignpostTest, IdentifiersAreUniquePerSignposter) {
    auto& signposter = Logging::FeatureExtractor::signposter();
    auto a = Logging::beginSignpost("ExtractAudioFeatures", signposter);
    auto b = Logging::beginSignpost("ExtractAudioFeatures", signposter);
    EXPECT_NE(a.signpostID(), b.signpostID());
}

// Runs without the fixture, so no recorder is installed. The end call then leaves the interval
// untouched, and isOpen stays true even after it. If the environment turns signposts on, the
// premise fails and the test is skipped.
TEST(EngineLoggingTest, DisabledSignpostsEmitNothingAndKeepTheStateOpen) {
    if (Logging::TranscribeTask::signposter().isEnabled()) GTEST_SKIP() << "signposts enabled by the environment";
    auto interval = Logging::beginSignpost("TranscribeAudio", Logging::TranscribeTask::signposter());
    Logging::endSignpost("TranscribeAudio", interval, Logging::TranscribeTask::signposter());
    EXPECT_TRUE(interval.isOpen());
}

// The capture's info threshold drops the debug line, and the arguments "one" and 2 are joined by a
// space. Equal addresses show that both names reach a single logger.
TEST(EngineLoggingTest, EngineLoggingIsTheSharedLogger) {
    testing::LogCapture capture(Logging::LogLevel::info);
    Logging::info("one", 2);
    Logging::debug("hidden");
    EXPECT_EQ(&Logging::shared(), &ferrox::Logging::shared());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"one 2"}));
}

}  // namespace
}  // namespace sonara
