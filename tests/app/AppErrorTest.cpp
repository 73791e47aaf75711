/*
 * Checks how `summarize` splits a failure message into a headline and a reason, first on literal
 * messages, then on messages from real failures. The fixture tests point a `Transcriber` and a
 * `ModelDownloader` at a hub that refuses connections, wait until the failure is reported, and
 * hand its message to one shared check.
 */
#include "app/AppError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/Model/ModelDownloader.h"
#include "app/Model/Transcriber.h"
#include "engine/Utilities/Logging.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo {
namespace {

using testing::waitFor;

// Nothing listens on the discard port of the loopback: every connection is refused at once.
const std::string unreachableHub = "http://127.0.0.1:9";

TEST(ErrorSummaryTest, AHubWithoutAnAnswerGivesItsHeadlineAndTheConnectionsReason) {
    struct Case {
        const char* message;
        const char* headline;
        const char* reason;
    };
    // Neither the first nor the last ": " marks where a reason begins. The quoted file name `a:
    // b.json` holds one too early, and `Could not resolve host: hub.example` must keep the one
    // inside it. A message that is no network error stays whole as the headline, with an empty
    // reason.
    const Case cases[] = {
        {"The model hub could not be reached (https://hub.example): Network error for ferroxinc/sonara-coreml: "
         "Could not resolve host: hub.example",
         "The model hub could not be reached", "Could not resolve host: hub.example"},
        {"Network error for ferroxinc/sonara-coreml file \"a: b.json\": nothing received for 30000 ms",
         "The model hub could not be reached", "nothing received for 30000 ms"},
        {"The model hub could not be reached (https://hub.example): Network error for x/y: too many redirects",
         "The model hub could not be reached", "too many redirects"},
        {"Model file not found at /models/AudioEncoder.mlmodelc",
         "Model file not found at /models/AudioEncoder.mlmodelc", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto summary = summarize(c.message);
        EXPECT_EQ(summary.headline, c.headline) << c.message;
        EXPECT_EQ(summary.reason, c.reason) << c.message;
    }
}

// The messages the engine and the hub client really give, so that a change of their wording shows here.
class ErrorSummaryOfTheEngineTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtApplication(); }
    void TearDown() override { sonara::Logging::shared().setLogLevel(logLevel_); }

    // The exact reason is left open, so its place is checked instead: it ends the message after a
    // ": ", and neither the hub's address nor the "Network error" prefix is left in it.
    static void expectTheConnectionsReason(const std::string& message) {
        const auto summary = summarize(message);
        EXPECT_EQ(summary.headline, "The model hub could not be reached") << message;
        EXPECT_FALSE(summary.reason.empty()) << message;
        EXPECT_TRUE(message.ends_with(": " + summary.reason)) << message;
        EXPECT_EQ(summary.reason.find("127.0.0.1:9"), std::string::npos) << summary.reason;
        EXPECT_EQ(summary.reason.find("Network error"), std::string::npos) << summary.reason;
    }

    parlo::testing::TestFolder base;

private:
    // Read when the fixture is constructed, before the test body can change the level of the
    // shared logger.
    sonara::Logging::LogLevel logLevel_ = sonara::Logging::shared().logLevel();
};

TEST_F(ErrorSummaryOfTheEngineTest, AWarmUpWithoutTheHub) {
    Transcriber transcriber({}, unreachableHub, base.path());
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error. A single optional could not tell a warm-up still running from one that succeeded.
    std::optional<std::optional<AppError>> outcome;
    transcriber.warmUp([&](std::optional<AppError> error) { outcome = std::move(error); });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(outcome->has_value());
    expectTheConnectionsReason((*outcome)->message());
}

TEST_F(ErrorSummaryOfTheEngineTest, AFirstRunDownloadWithoutTheHub) {
    ModelDownloader downloader(Transcriber::modelName,
                               ModelSource{ModelSource::defaultRepo, unreachableHub, base.path()});
    downloader.run();
    ASSERT_TRUE(waitFor([&] { return downloader.phase.value().kind == ModelDownloader::Phase::Kind::failed; },
                        std::chrono::seconds(60)));
    expectTheConnectionsReason(downloader.phase.value().message);
}

}  // namespace
}  // namespace parlo
