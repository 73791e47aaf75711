/*
 * Drives an AppDelegate built over fakes and checks what the menu bar shows, what gets recorded,
 * transcribed and pasted, and what is logged. The fixture hands ownership of the fakes to the
 * delegate at launch and keeps raw pointers, through which a test sets inputs and reads results.
 * Model builds and transcriptions wait in queues until the test answers them, so the states in
 * between can be checked. A second launch within one test needs freshFakes first.
 */
#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tests/app/Onboarding/OnboardingFakes.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using namespace std::chrono_literals;
using Phase = ModelDownloader::Phase;
using testing::AppLogCapture;
using testing::GatedDownloads;
using testing::InstalledPermissions;
using testing::waitFor;

// Hands out a copy of the take at each stop, so it stays set until the test replaces it. A start
// that throws is not counted, and an empty optional plays a recorder with nothing to return.
struct FakeRecorder final : Recording {
    void start() override {
        if (failure) throw AppError::audioConverterInitFailed();
        ++starts;
    }
    std::optional<std::vector<float>> stop() override {
        ++stops;
        return take;
    }
    bool failure = false;
    int starts = 0;
    int stops = 0;
    std::optional<std::vector<float>> take;
};

// Answers only when the test says so, in the order it was asked.
struct FakeTranscriber final : Transcribing {
    // Warm-up and adoption share one queue, so build answers whichever was requested first.
    void warmUp(Done done) override { builds.push_back(std::move(done)); }
    void adoptLoadedModel(const std::filesystem::path& folder, Done done) override {
        adopted.push_back(folder);
        builds.push_back(std::move(done));
    }
    void transcribe(std::vector<float> samples, TextDone done) override {
        takes.push_back(std::move(samples));
        pending.push_back(std::move(done));
    }
    void build(std::optional<AppError> error = std::nullopt) {
        // Needs a pending build, as front on an empty deque is undefined. The callback leaves the
        // queue before it runs, so a request it makes in turn is queued cleanly.
        auto done = std::move(builds.front());
        builds.pop_front();
        done(std::move(error));
    }
    void answer(std::optional<std::string> text, std::optional<AppError> error = std::nullopt) {
        auto done = std::move(pending.front());
        pending.pop_front();
        done(std::move(text), std::move(error));
    }
    std::deque<Done> builds;
    std::deque<TextDone> pending;
    std::vector<std::filesystem::path> adopted;
    std::vector<std::vector<float>> takes;
};

// Completes within the paste call, so a test can check the outcome straight after the
// transcriber's answer.
struct FakePaster final : Pasting {
    void paste(const std::string& text, Completion done) override {
        pasted.push_back(text);
        if (done) done({true, {}});
    }
    std::vector<std::string> pasted;
};

// Keeps the flag in memory, so a test can set it before launch and read it afterwards without
// touching stored settings.
struct MemorySettings final : OnboardingSettings {
    bool hasCompletedOnboarding() const override { return done; }
    void setHasCompletedOnboarding(bool value) override { done = value; }
    bool done = false;
};

// A take of `count` samples whose loudest sample is `peak`.
std::vector<float> take(std::size_t count, float peak) {
    std::vector<float> samples(count, 0.0f);
    // The peak is stored as a negative sample, so a silence check that ignores the sign of samples
    // is the only kind that finds it.
    if (count > 0) samples[count / 2] = -peak;
    return samples;
}

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Qt application has to exist before launch creates menu items. Tests that need a
        // permission missing take it away after this point.
        testing::qtApplication();
        permissions->grantAll();
    }
    // Builds the delegate over the fakes and launches it.
    AppDelegate& launch(bool onboarded) {
        // Set before the launch, which decides from this flag and the permissions whether the
        // onboarding opens.
        settings->done = onboarded;
        AppParts parts;
        parts.menuBar = std::make_unique<MenuBarController>(50ms);
        // The factory gives a reason and no key source, so no real keyboard is involved; tests
        // call the manager's callbacks themselves.
        parts.hotkey = std::make_unique<HotkeyManager>([](std::string& why) {
            why = "no keyboard in this test";
            return nullptr;
        });
        // Taken before parts is moved away; the pointer holds for as long as the delegate lives.
        hotkey = parts.hotkey.get();
        // The owners are empty from here on, while the raw pointers still reach the fakes inside
        // the delegate.
        parts.recorder = std::move(recorderOwner_);
        parts.transcriber = std::move(transcriberOwner_);
        parts.paster = std::move(pasterOwner_);
        parts.downloader = downloads.make();
        downloader = parts.downloader.get();
        parts.settings = std::move(settingsOwner_);
        delegate = std::make_unique<AppDelegate>(std::move(parts));
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }
    // Launched, warmed up and ready.
    AppDelegate& readyDelegate() {
        auto& d = launch(true);
        // Answers the warm-up requested at launch without an error, which is what makes the
        // delegate ready.
        transcriber->build();
        EXPECT_TRUE(d.ready());
        return d;
    }
    std::string stateLine() const { return delegate->menuBar().stateItem()->text().toStdString(); }
    std::string lastText() const { return delegate->menuBar().lastTextItem()->text().toStdString(); }
    std::string hint() const { return delegate->menuBar().hintItem()->text().toStdString(); }
    // One press and release of the hotkey with `samples` recorded.
    void dictate(std::vector<float> samples) {
        // The take is in place before the stop that collects it. On a delegate that is not ready,
        // both calls leave the recorder alone.
        recorder->take = std::move(samples);
        delegate->startRecording();
        delegate->stopAndTranscribe();
    }

    // New fakes for the next launch (the delegate owns those it was launched with).
    void freshFakes() {
        // The old delegate goes first, as it may use its fakes until it is destroyed. The
        // downloader and hotkey pointers are stale until the next launch sets them; permissions
        // and the download gate carry over.
        delegate.reset();
        recorderOwner_ = std::make_unique<FakeRecorder>();
        transcriberOwner_ = std::make_unique<FakeTranscriber>();
        pasterOwner_ = std::make_unique<FakePaster>();
        settingsOwner_ = std::make_unique<MemorySettings>();
        recorder = recorderOwner_.get(), transcriber = transcriberOwner_.get(), paster = pasterOwner_.get();
        settings = settingsOwner_.get();
    }

    InstalledPermissions permissions;
    GatedDownloads downloads;

private:
    // The owners come before the raw pointers below, because members are initialized in
    // declaration order and the pointers are read from them.
    std::unique_ptr<FakeRecorder> recorderOwner_ = std::make_unique<FakeRecorder>();
    std::unique_ptr<FakeTranscriber> transcriberOwner_ = std::make_unique<FakeTranscriber>();
    std::unique_ptr<FakePaster> pasterOwner_ = std::make_unique<FakePaster>();
    std::unique_ptr<MemorySettings> settingsOwner_ = std::make_unique<MemorySettings>();

protected:
    FakeRecorder* recorder = recorderOwner_.get();
    FakeTranscriber* transcriber = transcriberOwner_.get();
    FakePaster* paster = pasterOwner_.get();
    MemorySettings* settings = settingsOwner_.get();
    ModelDownloader* downloader = nullptr;
    HotkeyManager* hotkey = nullptr;
    // Declared last and so destroyed first, while the permissions and the download gate still
    // exist.
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, AReturningUserWithEveryPermissionWarmsUpWithoutTheOnboarding) {
    auto& d = launch(true);
    EXPECT_EQ(d.onboarding(), nullptr);
    EXPECT_EQ(stateLine(), "Loading model…");
    // Fatal on failure, since build would otherwise take from an empty queue.
    ASSERT_EQ(transcriber->builds.size(), 1u);
    permissions->granted[Permission::accessibility] = false;  // gone while the model loaded
    transcriber->build();
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(stateLine(), "⚠︎ Accessibility permission required");
    dictate(take(8000, 0.5f));  // dictation still works
    EXPECT_EQ(transcriber->takes.size(), 1u);
}

TEST_F(AppDelegateTest, AMissingPermissionOrAFirstRunOpensTheOnboardingInstead) {
    struct Case {
        const char* name;
        bool onboarded;
        bool inputMonitoring;
    };
    const Case cases[] = {{"input monitoring missing", true, false}, {"first run", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in every case because permissions outlive a launch: the second case has to undo what
        // the first took away.
        permissions->granted[Permission::inputMonitoring] = c.inputMonitoring;
        auto& d = launch(c.onboarded);
        EXPECT_NE(d.onboarding(), nullptr);
        // No model is requested while the onboarding is open, although the state line already
        // speaks of loading.
        EXPECT_TRUE(transcriber->builds.empty());
        EXPECT_EQ(stateLine(), "Loading model…");
        freshFakes();
    }
}

TEST_F(AppDelegateTest, AFailedWarmUpShowsTheErrorInWordsThatFitAndThatDictationIsOff) {
    struct Case {
        const char* message;
        const char* state;
        const char* lastText;
    };
    // The short message appears whole in both items. The long one is divided: the state line keeps
    // the words before the parenthesis, and the last-text item shows the cause at the very end.
    const Case cases[] = {
        {"Model not found", "Error: Model: Model not found", "⚠︎ Model: Model not found"},
        {"The model hub could not be reached (https://huggingface.co): Network error for ferroxinc/sonara-coreml: "
         "Could not resolve host: huggingface.co",
         "Error: Model: The model hub could not be reached", "⚠︎ Could not resolve host: huggingface.co"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto& d = launch(true);
        EXPECT_EQ(hint(), "Hold Right Alt to dictate");
        transcriber->build(AppError("Sonara", 1, c.message));
        EXPECT_FALSE(d.ready());
        EXPECT_EQ(stateLine(), c.state);
        EXPECT_EQ(lastText(), c.lastText);
        EXPECT_EQ(hint(), "Dictation is off until the next launch");
        // A dictation after the failure must neither start the recorder nor replace the error on
        // display.
        dictate(take(8000, 0.5f));
        EXPECT_EQ(recorder->starts, 0);
        EXPECT_EQ(stateLine(), c.state);
        freshFakes();
    }
}

TEST_F(AppDelegateTest, TakesAreCheckedForLengthFirstThenForSilence) {
    struct Case {
        std::size_t samples;
        float peak;
        const char* flash;  // nullptr: transcribed
    };
    // The flashed lengths follow from 16,000 samples a second: 4000 samples give 0.25s and 4800
    // give 0.30s. Both limits are inclusive, so 4800 samples are still too short and 4801 pass,
    // while a peak of 0.005 is still silence and 0.0051 is not.
    const Case cases[] = {
        {0, 0.0f, "✓ слишком коротко (0.00s)"},
        {4000, 0.5f, "✓ слишком коротко (0.25s)"},
        {4800, 0.5f, "✓ слишком коротко (0.30s)"},
        {4800, 0.0f, "✓ слишком коротко (0.30s)"},  // too short and silent: too short
        {4801, 0.0031f, "✓ тишина (peak 0.0031)"},
        {4801, 0.005f, "✓ тишина (peak 0.0050)"},
        {4801, 0.0051f, nullptr},
    };
    readyDelegate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // One delegate serves all the cases, so takes pile up and only the difference tells
        // whether this one was sent on.
        const auto before = transcriber->takes.size();
        dictate(take(c.samples, c.peak));
        if (c.flash) {
            EXPECT_EQ(lastText(), c.flash);
            EXPECT_EQ(stateLine(), "Ready");
            EXPECT_EQ(transcriber->takes.size(), before);
        } else {
            EXPECT_EQ(stateLine(), "Transcribing…");
            EXPECT_EQ(transcriber->takes.size(), before + 1);
            transcriber->answer("text");
        }
    }
}

TEST_F(AppDelegateTest, TheTextIsPastedAndFlashedAndEmptyTextIsNot) {
    readyDelegate();
    AppLogCapture log;
    dictate(take(8000, 0.5f));
    transcriber->answer("секретный текст");
    EXPECT_EQ(paster->pasted, std::vector<std::string>{"секретный текст"});
    EXPECT_EQ(lastText(), "✓ секретный текст");
    EXPECT_EQ(stateLine(), "Ready");
    dictate(take(8000, 0.5f));
    transcriber->answer("");  // whitespace only comes back trimmed to nothing
    // The count stays at one from the first answer, so the empty text was not pasted.
    EXPECT_EQ(paster->pasted.size(), 1u);
    EXPECT_EQ(lastText(), "✓ (no speech detected)");
    dictate(take(8000, 0.5f));
    transcriber->answer(std::nullopt, AppError::modelNotLoaded());
    EXPECT_EQ(stateLine(), "Error: model not loaded");
    bool transcribedLine = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("секретный"), std::string::npos) << line;  // dictated text never reaches a log
        // The time in the middle of the line varies, so only its two ends are compared. The count
        // is in characters: the text has 15 of them but takes 29 bytes in UTF-8.
        transcribedLine |= line.starts_with("model: transcribed in") && line.ends_with(": 15 chars");
    }
    EXPECT_TRUE(transcribedLine);
    // The flash ends some time after the call that began it, so the test polls for that.
    ASSERT_TRUE(waitFor([&] { return !delegate->menuBar().flashPending(); }));
}

TEST_F(AppDelegateTest, APressBeforeTheModelIsReadyDoesNothing) {
    auto& d = launch(true);
    // With a usable take at hand, only the missing model can keep the dictation from going ahead.
    recorder->take = take(8000, 0.5f);
    d.startRecording();
    d.stopAndTranscribe();
    EXPECT_EQ(recorder->starts, 0);
    EXPECT_FALSE(d.isRecording());
    EXPECT_EQ(stateLine(), "Loading model…");
}

TEST_F(AppDelegateTest, RecorderFailuresAreShown) {
    auto& d = readyDelegate();
    recorder->failure = true;
    d.startRecording();
    EXPECT_FALSE(d.isRecording());
    EXPECT_EQ(stateLine(), "Error: audio converter init failed");
    // The failed start must leave the delegate able to record, so the same one now gets as far as
    // a stop that returns nothing.
    recorder->failure = false;
    recorder->take = std::nullopt;
    d.startRecording();
    EXPECT_EQ(stateLine(), "Recording…");
    d.stopAndTranscribe();
    EXPECT_EQ(lastText(), "⚠︎ recorder returned nil");
}

TEST_F(AppDelegateTest, AResultArrivingDuringTheNextTakeLeavesItsStateLineAlone) {
    auto& d = readyDelegate();
    dictate(take(8000, 0.5f));  // take A, transcribing
    recorder->take = take(8000, 0.5f);
    d.startRecording();  // take B
    transcriber->answer("first");
    // The first result is pasted and shown as the last text, but the state line belongs to the
    // take being recorded now.
    EXPECT_EQ(stateLine(), "Recording…");
    EXPECT_EQ(lastText(), "✓ first");
    EXPECT_FALSE(d.menuBar().flashPending());
    d.stopAndTranscribe();
    transcriber->answer("second");
    // Answers are given in the order of the requests, and the texts have to be pasted in that
    // order too.
    EXPECT_EQ(paster->pasted, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(stateLine(), "Ready");
}

TEST_F(AppDelegateTest, AKeyChordDropsTheTakeAndAPlainHoldStillDictates) {
    auto& d = readyDelegate();
    AppLogCapture log;
    recorder->take = take(8000, 0.5f);
    // Calling the callbacks directly covers the delegate's wiring to the hotkey, which
    // startRecording and stopAndTranscribe alone would bypass.
    hotkey->onPress();
    ASSERT_TRUE(d.isRecording());
    hotkey->onChord();  // AltGr with a key: the recording ends at once
    EXPECT_FALSE(d.isRecording());
    // The recorder is stopped even though its samples are thrown away; the unchanged count further
    // down shows that neither the release nor the second chord stops it again.
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(stateLine(), "Ready");
    hotkey->onRelease();  // the release that ends the chord
    hotkey->onChord();    // a chord while nothing records
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_TRUE(transcriber->takes.empty());
    const auto lines = log.lines();
    // Exactly one line is expected, so the chord that came while nothing was recording must not
    // log.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "hotkey: right Alt held with another key — a key chord, the take is dropped"),
              1);
    // The dropped take must leave nothing behind that would block the next press.
    hotkey->onPress();
    hotkey->onRelease();
    EXPECT_EQ(transcriber->takes.size(), 1u);
}

TEST_F(AppDelegateTest, AfterTheDownloadTheModelIsAdoptedBeforeReady) {
    struct Case {
        std::optional<AppError> adoption;
        bool ready;
        const char* state;
        const char* hint;
    };
    const Case cases[] = {{std::nullopt, true, "Ready", "Hold Right Alt to dictate"},
                          {AppError("Sonara", 1, "weights are corrupt"), false, "Error: Model: weights are corrupt",
                           "Dictation is off until the next launch"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        auto& d = launch(false);
        // The gate counts every case's downloads.
        const int earlier = downloads.started();
        d.onboarding()->state().startDownload();
        // The download starts some time after the request. Waiting for it to reach the gate makes
        // sure there is something to release.
        ASSERT_TRUE(waitFor([&] { return downloads.started() == earlier + 1; }));
        downloads.release();
        // The adopted list is new in each case, so its first entry belongs to this download.
        ASSERT_TRUE(waitFor([&] { return !transcriber->adopted.empty(); }));
        EXPECT_EQ(transcriber->adopted.front(), "/models/gated");
        EXPECT_TRUE(settings->done);
        // The onboarding flag is already stored at this point, yet the delegate is not ready until
        // the adopted model has been built.
        EXPECT_FALSE(d.ready());
        EXPECT_EQ(stateLine(), "Loading model…");
        transcriber->build(c.adoption);
        EXPECT_EQ(d.ready(), c.ready);
        EXPECT_EQ(stateLine(), c.state);
        EXPECT_EQ(hint(), c.hint);
        freshFakes();
    }
}

TEST_F(AppDelegateTest, DownloadProgressReachesTheStateLineAtMostOncePerInterval) {
    launch(false);
    std::vector<std::string> titles;
    // Records each change of the item, so titles that are replaced before the test looks at them
    // are counted too.
    QObject::connect(delegate->menuBar().stateItem(), &QAction::changed, [&] { titles.push_back(stateLine()); });
    downloader->fractionCompleted = 0.42;  // held over from an earlier attempt
    downloader->phase = Phase::downloading();
    EXPECT_EQ(stateLine(), "Downloading model — 42%");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i <= 100; ++i) downloader->fractionCompleted = i / 100.0;
    // Values in between may be dropped, but the last one has to arrive, even if it had to wait for
    // the interval to pass.
    ASSERT_TRUE(waitFor([&] { return stateLine() == "Downloading model — 100%"; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A burst: the first value at once (or after the interval the 0.42 began), then only the latest.
    int downloading = 0;
    for (const auto& title : titles) downloading += title.starts_with("Downloading");
    // With less than one interval elapsed the bound is 3, counting the 42% title; each full
    // interval that passes allows one more.
    EXPECT_LE(downloading, 2 + 1 + static_cast<int>(elapsed / AppDelegate::progressInterval));
    // This cap holds however long the wait took.
    EXPECT_LE(downloading, 4);
    // A change of phase shows at once and is not held back like progress, so the title is checked
    // without waiting.
    downloader->phase = Phase::failed("Not found");
    EXPECT_EQ(stateLine(), "Error: Not found");
    // The onboarding offers to try again: dictation is not off for the rest of the run.
    downloader->phase = Phase::failed("Network error for ferroxinc/sonara-coreml: Could not resolve host: hub.example");
    EXPECT_EQ(stateLine(), "Error: The model hub could not be reached");
    EXPECT_EQ(lastText(), "⚠︎ Could not resolve host: hub.example");
    EXPECT_EQ(hint(), "Hold Right Alt to dictate");
}

TEST_F(AppDelegateTest, FinishingTheOnboardingStoresTheFlagAndReleasesTheWindow) {
    auto& d = launch(false);
    ASSERT_NE(d.onboarding(), nullptr);
    auto& state = d.onboarding()->state();
    // Puts the onboarding at its last step, so that a single advance finishes it.
    state.step = OnboardingState::Step::done;
    state.advance();
    EXPECT_TRUE(settings->done);
    // The release may come after advance has returned, so it is polled for. The state reference
    // must not be used from here on, as it belongs to the onboarding.
    ASSERT_TRUE(waitFor([&] { return d.onboarding() == nullptr; }));
}

}  // namespace
}  // namespace parlo
