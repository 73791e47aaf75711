/*
 * Checks the onboarding window at two levels. The texts, button states, dot colours and arc
 * lengths are computed by static functions, which are tested with tables of inputs and no window.
 * The window tests then build a real controller over a gated downloader and fake permissions, and
 * act through clicks, the Return key or the state's advance(). What they expect travels from the
 * downloader or the polled grants through the state to the page and its button. The last test
 * counts coloured pixels to see that the ring really draws its arc.
 */
#include "app/Onboarding/OnboardingView.h"

#include <QDir>
#include <QLabel>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "app/Onboarding/OnboardingSteps.h"
#include "app/Onboarding/OnboardingWindowController.h"
#include "tests/app/Onboarding/OnboardingFakes.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using namespace std::chrono_literals;
using Phase = ModelDownloader::Phase;
using Step = OnboardingState::Step;
using testing::GatedDownloads;
using testing::InstalledPermissions;
using testing::waitFor;

// How many pixels of `image` have the hue of `color` (the arc's gradient runs through lighter shades of it),
// as opposed to the grey track, the background and the black label.
int pixelsLike(const QImage& image, const QColor& color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Grey, black and white have a saturation of 0 and fail the first test, so their
            // missing hue (-1 in Qt) doesn't matter. Saturation runs to 255 and hue is in degrees;
            // the comparison adds 1 or 0 to the count.
            count += pixel.hsvSaturation() > 80 && std::abs(pixel.hsvHue() - color.hsvHue()) < 20;
        }
    }
    return count;
}

// Saves a rendering for a reviewer when PARLO_UPDATE_REFERENCE_IMAGES is set.
void keepForReview(QWidget& widget, const char* name) {
    if (!std::getenv("PARLO_UPDATE_REFERENCE_IMAGES")) return;
    // Comes after the check of the variable, so ordinary runs don't pay for the wait. Events are
    // still handled during it, so polling and animations go on.
    QTest::qWait(600);  // page changes slide in
    const QString folder = QString(PARLO_SOURCE_ROOT) + "/tests/app/Onboarding/reference";
    QDir().mkpath(folder);
    widget.grab().save(folder + "/" + name + ".png");
}

TEST(OnboardingDerivedValuesTest, ButtonTitleAndStateFollowThePageAndTheDownload) {
    struct Case {
        Step step;
        Phase phase;
        bool allGranted;
        const char* title;
        bool disabled;
    };
    // The grants matter on the permissions page alone: the done page's button is enabled without
    // them. On the download page the phase decides, and the button can be pressed after a failure,
    // to retry, or when the model is ready.
    const Case cases[] = {
        {Step::welcome, Phase::idle(), false, "Get started", false},
        {Step::permissions, Phase::idle(), false, "Continue", true},
        {Step::permissions, Phase::idle(), true, "Continue", false},
        {Step::downloading, Phase::idle(), true, "Please wait…", true},
        {Step::downloading, Phase::downloading(), true, "Please wait…", true},
        {Step::downloading, Phase::loading(), true, "Please wait…", true},
        {Step::downloading, Phase::failed("x"), true, "Try again", false},
        {Step::downloading, Phase::ready(), true, "Continue", false},
        {Step::done, Phase::ready(), false, "Done", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OnboardingView::buttonTitle(c.step, c.phase).toStdString(), c.title);
        EXPECT_EQ(OnboardingView::buttonDisabled(c.step, c.allGranted, c.phase), c.disabled) << c.title;
    }
}

TEST(OnboardingDerivedValuesTest, TheDownloadPageSaysWhereTheJobStands) {
    testing::qtApplication();
    struct Case {
        Phase phase;
        std::int64_t downloaded, total;
        const char* headline;
        const char* subtitle;
    };
    const char* note = "Downloading the files we need. Just this once — future launches are instant.";
    // Sizes are in decimal megabytes: 632'000'000 bytes read as 632 MB, where units of 1024 * 1024
    // would give about 602. While the total is 0 the note stands in for the sizes, and after a
    // failure the error message does.
    const Case cases[] = {
        {Phase::idle(), 0, 0, "Preparing", note},
        {Phase::downloading(), 0, 0, "Setting up Quillo", note},
        {Phase::downloading(), 5'400'000, 632'000'000, "Setting up Quillo", "5 MB / 632 MB"},
        {Phase::downloading(), 120'499'999, 632'000'000, "Setting up Quillo", "120 MB / 632 MB"},
        {Phase::loading(), 632'000'000, 632'000'000, "Almost ready", "632 MB / 632 MB"},
        {Phase::ready(), 632'000'000, 632'000'000, "All set", "632 MB / 632 MB"},
        {Phase::failed("Not found: model (HTTP 404)"), 0, 0, "Something went wrong", "Not found: model (HTTP 404)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DownloadStep::headline(c.phase).toStdString(), c.headline);
        EXPECT_EQ(DownloadStep::subtitle(c.phase, c.downloaded, c.total).toStdString(), c.subtitle);
    }
    // Each row has the progress, whether it is indeterminate, the text and the end of the arc.
    // Percentages are cut and not rounded: 0.429 gives 42% and 0.999 gives 99%, so 100% isn't
    // shown early. The arc never falls below 0.02, so that something shows at 0. An indeterminate
    // ring has a fixed quarter arc, and NaN gets the ellipsis with the shortest arc.
    const std::tuple<double, bool, const char*, double> rings[] = {
        {0.0, false, "0%", 0.02},  {0.429, false, "42%", 0.429}, {0.999, false, "99%", 0.999},
        {1.0, false, "100%", 1.0}, {0.5, true, "…", 0.25},       {std::nan(""), false, "…", 0.02},
    };
    for (const auto& [progress, indeterminate, text, arc] : rings) {
        EXPECT_EQ(ProgressRing::displayText(progress, indeterminate).toStdString(), text);
        EXPECT_DOUBLE_EQ(ProgressRing::arcEnd(progress, indeterminate), arc);
    }
}

TEST(OnboardingDerivedValuesTest, TheCurrentDotIsAccentEarlierOnesFadedLaterOnesGrey) {
    testing::qtApplication();
    // The arguments are the dot's index and then the current step: fill(1, 0) is a later dot and
    // grey, fill(2, 3) an earlier one in faded accent.
    EXPECT_EQ(StepIndicator::fill(0, 0), accentColor());
    EXPECT_EQ(StepIndicator::fill(1, 0), secondaryColor(0.22));
    EXPECT_EQ(StepIndicator::fill(2, 3), accentColor(0.45));
    EXPECT_EQ(StepIndicator::fill(3, 3), accentColor());
}

// The window is declared last and so destroyed first, while the downloader it refers to and the
// fake permissions are still there.
class OnboardingWindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtApplication(); }
    // Built at the first call, so a test can set its grants before the controller reads them. The
    // 20 ms interval keeps the waits for a changed grant short.
    OnboardingWindowController& window() {
        if (!window_) window_ = std::make_unique<OnboardingWindowController>(*downloader, 20ms);
        return *window_;
    }
    // Looks the button up through window(), so it too builds the window if there is none yet.
    QPushButton& button() { return *window().view().primaryButton(); }

    InstalledPermissions permissions;
    GatedDownloads downloads;
    std::unique_ptr<ModelDownloader> downloader = downloads.make();
    std::unique_ptr<OnboardingWindowController> window_;
};

TEST_F(OnboardingWindowTest, ContinueWaitsForAllThreePermissions) {
    // Accessibility is left out, so exactly one card still offers its grant button.
    permissions->granted = {{Permission::microphone, true}, {Permission::inputMonitoring, true}};
    auto& w = window();
    w.present();
    EXPECT_EQ(w.window().windowTitle(), "Quillo");
    EXPECT_EQ(w.window().size(), QSize(480, 580));
    keepForReview(w.window(), "1-welcome");
    EXPECT_EQ(button().text(), "Get started");
    EXPECT_FALSE(button().icon().isNull());  // the arrow
    button().click();
    ASSERT_EQ(w.state().step.value(), Step::permissions);
    // Gives null if another page is showing, which makes the cast a check of the page as well.
    auto* page = dynamic_cast<PermissionsStep*>(w.view().page());
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(button().isEnabled());
    // Asks whether the button would show if the page did, so the answer doesn't depend on the page
    // itself being on screen yet.
    EXPECT_FALSE(page->card(Permission::microphone)->grantButton()->isVisibleTo(page));
    EXPECT_TRUE(page->card(Permission::accessibility)->grantButton()->isVisibleTo(page));
    EXPECT_FALSE(page->card(Permission::inputMonitoring)->grantButton()->isVisibleTo(page));
    // One click both asks the system for the permission and opens its settings, as the two checks
    // below show.
    page->card(Permission::accessibility)->grantButton()->click();
    EXPECT_EQ(permissions->requested, std::vector<Permission>{Permission::accessibility});
    EXPECT_EQ(permissions->opened, std::vector<Permission>{Permission::accessibility});
    keepForReview(w.window(), "2-permissions");
    // Nothing announces the change; the state's next poll finds it and enables the button.
    permissions->granted[Permission::accessibility] = true;
    ASSERT_TRUE(waitFor([&] { return button().isEnabled(); }));
    EXPECT_TRUE(page->card(Permission::accessibility)->granted());
    EXPECT_EQ(button().text(), "Continue");
}

TEST_F(OnboardingWindowTest, TheDownloadPageFollowsTheJobAndOffersToTryAgainAfterAFailure) {
    permissions->grantAll();
    auto& w = window();
    w.present();
    w.state().advance();
    w.state().advance();
    auto* page = dynamic_cast<DownloadStep*>(w.view().page());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    EXPECT_EQ(page->headlineLabel()->text(), "Setting up Quillo");
    EXPECT_TRUE(button().icon().isNull());
    // Written straight to the downloader, as the fake download reports no progress. The ring takes
    // the fraction and the subtitle the byte counts; the numbers agree, since 0.42 * 632'000'000
    // is 265'440'000. The labels follow at once, so no wait is needed.
    downloader->fractionCompleted = 0.42;
    downloader->bytesTotal = 632'000'000;
    downloader->bytesDownloaded = 265'440'000;
    EXPECT_EQ(page->subtitleLabel()->text(), "265 MB / 632 MB");
    EXPECT_EQ(ProgressRing::displayText(page->ring()->progress(), page->ring()->indeterminate()), "42%");
    keepForReview(w.window(), "3-download");
    downloads.fail();
    ASSERT_TRUE(waitFor([&] { return downloader->phase.value().kind == Phase::Kind::failed; }));
    EXPECT_EQ(page->headlineLabel()->text(), "Something went wrong");
    EXPECT_EQ(page->subtitleLabel()->text(), "connection reset");
    EXPECT_EQ(button().text(), "Try again");
    EXPECT_TRUE(button().isEnabled());
    EXPECT_EQ(w.state().step.value(), Step::downloading);
    keepForReview(w.window(), "3-download-failed");
    // Return tries again, as a click does: the same job runs once more and the page follows it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window()));
    // Sent to the window and not to the button, so the window's own handling of the key is what
    // gets tested.
    QTest::keyClick(&w.window(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 2; }));
    // The same page object is still in use: the step stayed at downloading through the failure and
    // the retry, so the page wasn't replaced.
    EXPECT_EQ(page->headlineLabel()->text(), "Setting up Quillo");
    EXPECT_EQ(button().text(), "Please wait…");
    EXPECT_FALSE(button().isEnabled());
    downloads.release();
    ASSERT_TRUE(waitFor([&] { return w.state().step.value() == Step::done; }));
}

TEST_F(OnboardingWindowTest, ClosingTheWindowMidDownloadLetsTheJobFinish) {
    permissions->grantAll();
    auto& w = window();
    int finished = 0;
    w.onFinish = [&] { ++finished; };
    w.present();
    w.state().advance();
    w.state().advance();
    ASSERT_TRUE(waitFor([&] { return downloads.started() == 1; }));
    // Closing just hides the window; the controller, its state and the downloader live on, so the
    // download can still end and move the step.
    w.window().close();
    EXPECT_FALSE(w.window().isVisible());
    downloads.release();
    ASSERT_TRUE(waitFor([&] { return w.state().step.value() == Step::done; }));  // unseen
    EXPECT_EQ(downloader->phase.value().kind, Phase::Kind::ready);
    // Neither closing the window nor reaching the last page counts as finishing; that takes a
    // press of the button on the last page.
    EXPECT_EQ(finished, 0);
}

TEST_F(OnboardingWindowTest, FinishingClosesTheWindowBeforeTellingTheOwner) {
    permissions->grantAll();
    auto& w = window();
    bool closedFirst = false;
    // Looks at the window at the moment of the call. The flag starts as false, so the test also
    // fails if onFinish is never called.
    w.onFinish = [&] { closedFirst = !w.window().isVisible(); };
    w.present();
    w.state().advance();
    // Set on the permissions page, so the next advance() starts no download and the download page
    // opens with its button enabled.
    downloader->phase = Phase::ready();
    w.state().advance();  // the permissions page's Continue: the job is ready already
    EXPECT_TRUE(button().isEnabled());
    button().click();
    ASSERT_EQ(w.state().step.value(), Step::done);
    keepForReview(w.window(), "4-done");
    EXPECT_EQ(button().text(), "Done");
    button().click();
    EXPECT_TRUE(closedFirst);
    EXPECT_FALSE(w.window().isVisible());
}

// The fixture grants nothing by default, so the first Return leads to a page whose button is
// disabled and the second must do nothing.
TEST_F(OnboardingWindowTest, ReturnPressesThePrimaryButtonOnlyWhileItIsEnabled) {
    auto& w = window();
    w.present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window()));
    QTest::keyClick(&w.window(), Qt::Key_Return);
    EXPECT_EQ(w.state().step.value(), Step::permissions);
    QTest::keyClick(&w.window(), Qt::Key_Return);  // no permissions granted: disabled
    EXPECT_EQ(w.state().step.value(), Step::permissions);
}

TEST(ProgressRingTest, TheArcGrowsWithTheProgress) {
    testing::qtApplication();
    // Draws a fresh ring each time, so no earlier progress can affect the count; grab() renders
    // the widget without showing it.
    auto accentPixels = [](double progress) {
        ProgressRing ring;
        ring.setProgress(progress, false);
        return pixelsLike(ring.grab().toImage(), accentColor());
    };
    const int small = accentPixels(0.1), large = accentPixels(0.6), none = accentPixels(0.0);
    EXPECT_GT(none, 0);  // a 2 % arc even at 0
    // The limits lie well under the ratios of the arcs, to allow for pixels that don't grow with
    // the length: 0.1 is five times the smallest arc of 0.02 and has to give more than twice its
    // pixels, 0.6 is six times 0.1 and has to give more than three times.
    EXPECT_GT(small, 2 * none);
    EXPECT_GT(large, 3 * small);
}

}  // namespace
}  // namespace parlo
