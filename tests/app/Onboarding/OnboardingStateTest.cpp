/*
 * Drives OnboardingState by calls alone, with no window, and checks its permission map, its page
 * order and how it starts, follows and retries a model download. A page changes either through
 * advance() or because the downloader turns ready while the download page is current. Downloads
 * run on another thread and stop at a gate that the test opens with release() or fail(), so a test
 * first waits for started() and then lets the download end. Grants are polled, so a changed grant
 * is waited for and not expected at once.
 */
#include "app/Onboarding/OnboardingState.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// The order of the members matters, as they are destroyed in reverse: the downloader goes first,
// then the gate, whose destructor ends downloads still waiting, and the fake permissions are
// uninstalled last. A state declared in a test body is gone before all of them, so the downloader
// it was given outlives it.
class OnboardingStateTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtApplication(); }
    InstalledPermissions permissions;
    GatedDownloads downloads;
    std::unique_ptr<ModelDownloader> downloader = downloads.make();
};

// Raw values run from 0 to 3; a number past either end gives no step instead of the nearest one.
TEST_F(OnboardingStateTest, StepsHaveTheirRawValues) {
    EXPECT_EQ(OnboardingState::stepFromRawValue(0), Step::welcome);
    EXPECT_EQ(OnboardingState::stepFromRawValue(3), Step::done);
    EXPECT_EQ(OnboardingState::stepFromRawValue(4), std::nullopt);
    EXPECT_EQ(OnboardingState::stepFromRawValue(-1), std::nullopt);
}

TEST_F(OnboardingStateTest, PermissionsAreReadAtOnceAndPolledForAsLongAsTheStateLives) {
    // Just the microphone has an entry; operator[] in the fake adds false for the other two when
    // they are read.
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
    // No grant changes from here on, so the count can reach 4 only if writing a value that is
    // already there notifies subscribers too.
    int writes = 0;
    auto counting = state.permissionState.subscribe([&](const auto&) { ++writes; });
    ASSERT_TRUE(waitFor([&] { return writes >= 1 + 3; }));  // every tick writes all three entries
}

// A desktop whose microphone reads slowly: each read waits until the test answers it (or ten seconds pass)
// and notes the thread it ran on. The other two are granted at once.
class SlowMicrophone final : public PermissionSystem {
public:
    // Notes its thread before it blocks, so readers() also counts a read that is still out.
    // Answers are used up in the order given, and one given early is kept for the next read. With
    // no answer after ten seconds it reports not granted, so a failing test can't leave the
    // reading thread stuck.
    bool isGranted(Permission permission) override {
        if (permission != Permission::microphone) return true;
        std::unique_lock lock(mutex_);
        readers_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); });
        bool granted = false;
        if (!answers_.empty()) {
            granted = answers_.front();
            answers_.erase(answers_.begin());
        }
        ++returned_;
        changed_.notify_all();
        return granted;
    }
    bool readsSlowly(Permission permission) const override { return permission == Permission::microphone; }
    void request(Permission) override {}
    void openSettings(Permission) override {}

    void answer(bool granted) {
        std::lock_guard lock(mutex_);
        answers_.push_back(granted);
        changed_.notify_all();
    }
    std::vector<std::thread::id> readers() const {
        std::lock_guard lock(mutex_);
        return readers_;
    }
    // Waits (generously) until `count` reads have returned.
    bool returned(std::size_t count) {
        // The limit is longer than the ten seconds a read may block, so a read that nobody answers
        // is still counted in time.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return returned_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    // Shared by reads waiting for an answer and by returned() waiting for reads. Waking everyone
    // is needed, since a single wake-up could reach a waiter whose condition hasn't changed.
    std::condition_variable changed_;
    std::vector<std::thread::id> readers_;
    std::vector<bool> answers_;
    std::size_t returned_ = 0;
};

TEST_F(OnboardingStateTest, ASlowPermissionIsReadOffTheMainThreadOneReadAtATime) {
    const auto slow = std::make_shared<SlowMicrophone>();
    // Takes the place of the fixture's ScriptedPermissions; the fixture's destructor uninstalls
    // this one in turn.
    Permissions::install(slow);
    const auto mainThread = std::this_thread::get_id();
    const auto microphone = [](const OnboardingState& state) {
        return state.permissionState.value().at(Permission::microphone);
    };
    {
        OnboardingState state(*downloader, 20ms);
        // At once, without waiting for the microphone: every entry there, the microphone not granted yet.
        EXPECT_EQ(state.permissionState.value(), (std::map<Permission, bool>{{Permission::microphone, false},
                                                                             {Permission::accessibility, true},
                                                                             {Permission::inputMonitoring, true}}));
        // The read starts on another thread and may not have begun yet; front() must not be called
        // while the list is empty.
        ASSERT_TRUE(waitFor([&] { return !slow->readers().empty(); }));
        EXPECT_NE(slow->readers().front(), mainThread);
        // The ticks go on meanwhile, but start no second read while the first is out.
        int writes = 0;
        auto counting = state.permissionState.subscribe([&](const auto&) { ++writes; });
        // A tick has at most three entries to write, so more than ten notifications span several
        // ticks, each of which could have started a second read.
        ASSERT_TRUE(waitFor([&] { return writes > 10; }));
        EXPECT_EQ(slow->readers().size(), 1u);
        slow->answer(true);
        ASSERT_TRUE(waitFor([&] { return microphone(state); }));
        // The next tick reads again: a microphone that goes shows as well.
        slow->answer(false);
        ASSERT_TRUE(waitFor([&] { return !microphone(state); }));
        for (const auto reader : slow->readers()) EXPECT_NE(reader, mainThread);
        // The first read got true and the second false. The third finds no answer and blocks,
        // which leaves a read out when the block ends and the state is destroyed.
        ASSERT_TRUE(waitFor([&] { return slow->readers().size() >= 3; }));
    }
    // A read still out when the state goes finishes unheard.
    const auto reads = slow->readers().size();
    slow->answer(true);
    // `reads` includes the blocked read, so this waits until that one has returned as well.
    ASSERT_TRUE(slow->returned(reads));
    // Runs whatever the late read may have posted to the main thread, so that handling it without
    // a living state is part of the test.
    QCoreApplication::processEvents();
}

TEST_F(OnboardingStateTest, ThePrimaryButtonWalksThePagesAndStartsTheDownloadOnce) {
    struct Case {
        const char* name;
        Phase phaseBefore;  // the downloader's phase when the permissions page is confirmed
        bool starts;
    };
    // Confirming the permissions page starts a download from idle or failed; in the other three
    // phases a job is under way or done and must not be started again.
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
        // Set by hand with no download behind it, so in the last three cases the phase can't
        // change by itself and started() stays 0.
        job->phase = c.phaseBefore;
        state.advance();
        EXPECT_EQ(state.step.value(), Step::downloading);
        if (c.starts) {
            // The count goes up on the download's own thread, so it is waited for.
            ASSERT_TRUE(waitFor([&] { return gate.started() == 1; }));
            EXPECT_EQ(job->phase.value().kind, Kind::downloading);
        } else {
            EXPECT_EQ(job->phase.value(), c.phaseBefore);
        }
        // With ready already there the page waits for the button; it never moves on by itself.
        EXPECT_EQ(state.step.value(), Step::downloading);
        // Where nothing was started nobody waits at the gate, and this just raises a counter.
        gate.release();
        if (c.starts) {
            ASSERT_TRUE(waitFor([&] { return job->phase.value().kind == Kind::ready; }));
            EXPECT_EQ(state.step.value(), Step::done);  // moved on by itself
        } else {
            // advance() leaves the page even in the downloading and loading phases; it is the view
            // that holds the user back then, by disabling the button.
            state.advance();
            EXPECT_EQ(state.step.value(), Step::done);
        }
        int finished = 0;
        // Set on the last page, where advance() reports the end and the step stays at done.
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
    // Back to idle, because with ready still set the second advance() would start no download.
    downloader->phase = Phase::idle();
    // No permission is granted in this test, yet advance() passes the permissions page: the state
    // itself doesn't check the grants.
    state.advance();
    state.advance();
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    downloads.release();
    ASSERT_TRUE(waitFor([&] { return state.step.value() == Step::done; }));
    EXPECT_EQ(downloader->phase.value().kind, Kind::ready);
}

TEST_F(OnboardingStateTest, AFailedDownloadKeepsTheDownloadPageAndTheButtonTriesAgain) {
    OnboardingState state(*downloader);
    state.advance();
    state.advance();
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    // The first download uses up this failure, so the second one waits at the gate again.
    downloads.fail();
    ASSERT_TRUE(waitFor([&] { return downloader->phase.value().kind == Kind::failed; }));
    // Gives queued events a chance to move the page before the test checks that it stayed.
    QCoreApplication::processEvents();
    EXPECT_EQ(state.step.value(), Step::downloading);
    EXPECT_EQ(downloader->phase.value().message, "connection reset");
    state.advance();
    EXPECT_EQ(state.step.value(), Step::downloading);
    // Checked without waiting: advance() has set the phase by the time it returns, and the closed
    // gate keeps it there.
    EXPECT_EQ(downloader->phase.value().kind, Kind::downloading);
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 2; }));
    downloads.release();
    ASSERT_TRUE(waitFor([&] { return state.step.value() == Step::done; }));
}

}  // namespace
}  // namespace parlo
