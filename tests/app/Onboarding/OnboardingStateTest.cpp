#include "app/Onboarding/OnboardingState.h"

#include <gtest/gtest.h>

#include "tests/app/Onboarding/OnboardingFakes.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using namespace std::chrono_literals;
using Kind = ModelDownloader::Phase::Kind;
using Phase = ModelDownloader::Phase;
using Step = OnboardingState::Step;
using testing::GatedDownloads;
using testing::InstalledPermissions;
using testing::waitFor;

class OnboardingStateTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtApplication(); }
    InstalledPermissions permissions;
    GatedDownloads downloads;
    std::unique_ptr<ModelDownloader> downloader = downloads.make();
};

TEST_F(OnboardingStateTest, StepsHaveTheirRawValues) {
    EXPECT_EQ(OnboardingState::stepFromRawValue(0), Step::welcome);
    EXPECT_EQ(OnboardingState::stepFromRawValue(3), Step::done);
    EXPECT_EQ(OnboardingState::stepFromRawValue(4), std::nullopt);
    EXPECT_EQ(OnboardingState::stepFromRawValue(-1), std::nullopt);
}

TEST_F(OnboardingStateTest, PermissionsAreReadAtOnceAndPolledForAsLongAsTheStateLives) {
    permissions->granted = {{Permission::microphone, true}};
    OnboardingState state(*downloader, 20ms);
    EXPECT_EQ(state.permissionState.value(), (std::map<Permission, bool>{{Permission::microphone, true},
                                                                         {Permission::accessibility, false},
                                                                         {Permission::inputMonitoring, false}}));
    EXPECT_FALSE(state.allPermissionsGranted());
    permissions->grantAll();
    ASSERT_TRUE(waitFor([&] { return state.allPermissionsGranted(); }));
    permissions->granted[Permission::accessibility] = false;  // revoked: the next tick says so
    ASSERT_TRUE(waitFor([&] { return !state.allPermissionsGranted(); }));
    int writes = 0;
    auto counting = state.permissionState.subscribe([&](const auto&) { ++writes; });
    ASSERT_TRUE(waitFor([&] { return writes >= 1 + 3; }));  // every tick writes all three entries
}

TEST_F(OnboardingStateTest, ThePrimaryButtonWalksThePagesAndStartsTheDownloadOnce) {
    struct Case {
        const char* name;
        Phase phaseBefore;  // the downloader's phase when the permissions page is confirmed
        bool starts;
    };
    const Case cases[] = {
        {"idle", Phase::idle(), true},
        {"failed", Phase::failed("earlier"), true},
        {"downloading", Phase::downloading(), false},
        {"loading", Phase::loading(), false},
        {"ready", Phase::ready(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedDownloads gate;
        auto job = gate.make();
        OnboardingState state(*job);
        EXPECT_EQ(state.step.value(), Step::welcome);
        state.advance();
        EXPECT_EQ(state.step.value(), Step::permissions);
        job->phase = c.phaseBefore;
        state.advance();
        EXPECT_EQ(state.step.value(), Step::downloading);
        if (c.starts) {
            ASSERT_TRUE(waitFor([&] { return gate.started() == 1; }));
            EXPECT_EQ(job->phase.value().kind, Kind::downloading);
        } else {
            EXPECT_EQ(job->phase.value(), c.phaseBefore);
        }
        // With ready already there the page waits for the button; it never moves on by itself.
        EXPECT_EQ(state.step.value(), Step::downloading);
        gate.release();
        if (c.starts) {
            ASSERT_TRUE(waitFor([&] { return job->phase.value().kind == Kind::ready; }));
            EXPECT_EQ(state.step.value(), Step::done);  // moved on by itself
        } else {
            state.advance();
            EXPECT_EQ(state.step.value(), Step::done);
        }
        int finished = 0;
        state.onFinish = [&] { ++finished; };
        state.advance();
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(state.step.value(), Step::done);
        EXPECT_EQ(gate.started(), c.starts ? 1 : 0);
    }
}

TEST_F(OnboardingStateTest, TheDownloadPageMovesOnWhenTheModelIsReadyAndOnlyThen) {
    OnboardingState state(*downloader);
    downloader->phase = Phase::ready();  // on the welcome page: nothing
    EXPECT_EQ(state.step.value(), Step::welcome);
    downloader->phase = Phase::idle();
    state.advance();
    state.advance();
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    downloads.release();
    ASSERT_TRUE(waitFor([&] { return state.step.value() == Step::done; }));
    EXPECT_EQ(downloader->phase.value().kind, Kind::ready);
}

TEST_F(OnboardingStateTest, AFailedDownloadKeepsTheDownloadPage) {
    OnboardingState state(*downloader);
    state.advance();
    state.advance();
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    downloads.fail();
    ASSERT_TRUE(waitFor([&] { return downloader->phase.value().kind == Kind::failed; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(state.step.value(), Step::downloading);
    EXPECT_EQ(downloader->phase.value().message, "connection reset");
}

}  // namespace
}  // namespace parlo
