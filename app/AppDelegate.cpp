/*
 * Turns hotkey edges into recordings, recordings into text and text into pastes, while the menu
 * shows each stage. Two flags gate the flow: `ready_` turns true once the transcriber reports a
 * loaded model, from the warm-up at launch or from adopting a finished download, and
 * `isRecording_` spans a take from a successful start to its release or chord. Downloader phases
 * go straight to the menu, but progress fractions pass through a throttle first.
 */
#include "app/AppDelegate.h"

#include <QApplication>

#include <algorithm>
#include <cmath>

#include "app/Log.h"
#include "app/Permissions/Permissions.h"
#include "platform/sys/Elapsed.h"

namespace parlo {
namespace {

using Clock = std::chrono::steady_clock;

using platform::sys::secondsSince;

}  // namespace

AppParts AppParts::system(const std::optional<std::string>& endpoint) {
    AppParts parts;
    parts.menuBar = std::make_unique<MenuBarController>();
    parts.hotkey = std::make_unique<HotkeyManager>();
    parts.recorder = std::make_unique<AudioRecorder>();
    // The warm-up finds the model where the onboarding's download put it.
    const auto base = modelDownloadBase();
    parts.transcriber = std::make_unique<Transcriber>(Transcriber::EngineFactory{}, endpoint, base);
    parts.paster = Paster::system();
    parts.downloader = std::make_unique<ModelDownloader>(Transcriber::modelName,
                                                         ModelSource{ModelSource::defaultRepo, endpoint, base});
    parts.settings = std::make_unique<StoredSettings>();
    parts.quit = [] { QApplication::quit(); };
    return parts;
}

Throttle::Throttle(std::chrono::milliseconds interval, std::function<void(double)> deliver)
    : deliver_(std::move(deliver)) {
    timer_.setInterval(interval);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (!pending_) return;  // a quiet interval: the next value goes on at once
        // Emptied before delivery, with the timer already running again, so a `push` made from
        // inside `deliver_` is kept for the next tick.
        const double value = *std::exchange(pending_, std::nullopt);
        timer_.start();
        deliver_(value);
    });
}

// With a 150 ms interval and values at 0, 40 and 100 ms, the first goes out at once, the second is
// overwritten and the third goes out at 150 ms. If nothing follows, the tick at 300 ms finds
// nothing pending and the timer stays stopped.
void Throttle::push(double value) {
    if (timer_.isActive()) {
        pending_ = value;
        return;
    }
    timer_.start();
    deliver_(value);
}

AppDelegate::AppDelegate(AppParts parts)
    : parts_(std::move(parts)), progress_(progressInterval, [this](double fraction) {
          // A held-back fraction can arrive up to an interval late, when the download has already
          // ended; without this check it would overwrite the newer state.
          if (parts_.downloader->phase.value().kind == ModelDownloader::Phase::Kind::downloading) {
              parts_.menuBar->setState(MenuState::downloading(fraction));
          }
      }) {}

AppDelegate::~AppDelegate() {
    // The subscriptions call back into the delegate: they go first.
    progressSubscription_.cancel();
    phaseSubscription_.cancel();
    // The window controller was built on a reference to the downloader, so it goes while `parts_`
    // is still alive.
    onboardingWC_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    Log::app().info("applicationDidFinishLaunching");
    parts_.menuBar->onQuit = [this] {
        if (parts_.quit) parts_.quit();
    };
    parts_.menuBar->onShowAccessibility = [] { Permissions::openSettings(Permission::accessibility); };
    // The handlers are set before `start()`, which may already find key events waiting. Presses
    // are ignored until `ready_` is true.
    parts_.hotkey->onPress = [this] { startRecording(); };
    parts_.hotkey->onRelease = [this] { stopAndTranscribe(); };
    parts_.hotkey->onChord = [this] { discardChord(); };
    parts_.hotkey->start();
    observeDownloader();
    // A returning user who has since lost a permission gets the onboarding again. On that path
    // `ready_` is set from the downloader's ready phase instead of the warm-up.
    if (parts_.settings->hasCompletedOnboarding() && Permissions::allGranted()) {
        parts_.menuBar->setState(MenuState::loadingModel());
        warmUpModel();
    } else {
        showOnboarding();
    }
}

void AppDelegate::warmUpModel() {
    Log::model().info("warming up Sonara (cached)…");
    const auto start = Clock::now();
    parts_.transcriber->warmUp([this, start](std::optional<AppError> error) {
        if (error) {
            showModelFailure(*error);
            return;
        }
        Log::model().info(format("model ready in %.1fs", secondsSince(start)));
        ready_ = true;
        parts_.menuBar->setState(MenuState::idle());
        showNeedsAccessibilityIfUntrusted();
    });
}

// The log gets the full message, the menu a split one: "Network error for x: timed out" becomes
// the headline "Model: The model hub could not be reached" with the reason "timed out".
void AppDelegate::showModelFailure(const AppError& error) {
    Log::model().error("model load failed: " + error.message());
    const auto summary = summarize(error.message());
    parts_.menuBar->showError("Model: " + summary.headline, summary.reason);
    parts_.menuBar->showDictationOff();
}

// Call this after setting the idle state, which it replaces. It leaves `ready_` alone, so the
// hotkey still records without the permission.
void AppDelegate::showNeedsAccessibilityIfUntrusted() {
    if (!Permissions::isGranted(Permission::accessibility)) parts_.menuBar->setState(MenuState::needsAccessibility());
}

void AppDelegate::startRecording() {
    if (!ready_ || isRecording_) return;
    Log::audio().info("hotkey down — starting recording");
    try {
        parts_.recorder->start();
    } catch (...) {
        const auto error = AppError::from(std::current_exception());
        Log::audio().error("record start failed: " + error.message());
        parts_.menuBar->showError(error.message());
        return;
    }
    // Set only after the recorder has started, so after a failed start the matching release or
    // chord does nothing.
    isRecording_ = true;
    parts_.menuBar->setState(MenuState::recording());
}

void AppDelegate::stopAndTranscribe() {
    if (!isRecording_) return;
    Log::audio().info("hotkey up — stopping recording");
    // Cleared before the early returns below, so whichever one is taken, the next press can start
    // a new take and `flashResult` doesn't think one is running.
    isRecording_ = false;
    auto samples = parts_.recorder->stop();
    if (!samples) {
        Log::audio().error("recorder returned nil");
        parts_.menuBar->showError("recorder returned nil");
        return;
    }
    float peak = 0;
    for (const float sample : *samples) peak = std::max(peak, std::abs(sample));
    const double seconds = static_cast<double>(samples->size()) / sampleRate;
    Log::audio().info(format("captured %zu samples (%.2fs, peak %.4f)", samples->size(), seconds, peak));
    // 4800 samples at 16000 per second are 0.30 s and still too short; 4801 pass. An empty take
    // also ends here.
    if (samples->size() < minimumSamples) {
        flashResult(format("слишком коротко (%.2fs)", seconds));
        return;
    }
    // A peak of exactly `silencePeak` counts as silence. The loudest single sample decides,
    // whatever its sign: one at -0.02 lets the take through.
    if (!(peak > silencePeak)) {
        flashResult(format("тишина (peak %.4f)", peak));
        return;
    }
    parts_.menuBar->setState(MenuState::transcribing());
    transcribeTake(std::move(*samples));
}

void AppDelegate::discardChord() {
    if (!isRecording_) return;
    // Where right Alt is AltGr, holding it to type €, @ or [ is not dictation: what it recorded is dropped.
    Log::hotkey().info("right Alt held with another key — a key chord, the take is dropped");
    // The release that follows the chord finds this false and returns, so the dropped take is
    // never transcribed.
    isRecording_ = false;
    parts_.recorder->stop();
    parts_.menuBar->setState(MenuState::idle());
}

void AppDelegate::transcribeTake(std::vector<float> samples) {
    Log::model().info(format("transcribing %zu samples…", samples.size()));
    const auto start = Clock::now();
    // The transcriber answers takes in the order they were given, and the paster pastes in the order it is
    // asked: texts arrive in the order they were spoken.
    parts_.transcriber->transcribe(std::move(samples), [this, start](std::optional<std::string> text,
                                                                     std::optional<AppError> error) {
        if (error) {
            Log::model().error("transcribe failed: " + error->message());
            parts_.menuBar->showError(error->message());
            return;
        }
        // The length only: what was dictated stays out of the log.
        Log::model().info(format("transcribed in %.2fs: %lld chars", secondsSince(start),
                                 static_cast<long long>(perceivedLength(QString::fromStdString(*text)))));
        if (text->empty()) {
            flashResult("(no speech detected)");
            return;
        }
        parts_.paster->paste(*text, [this](const PasteOutcome& outcome) {
            if (!outcome.pasted) parts_.menuBar->showError(outcome.error);
        });
        flashResult(*text);
    });
}

// A transcription can finish while the next take is already recording; flashing would then replace
// the recording state with idle.
void AppDelegate::flashResult(const std::string& message) {
    if (isRecording_) {
        parts_.menuBar->showResult(message);
    } else {
        parts_.menuBar->flash(MenuState::idle(), message);
    }
}

void AppDelegate::observeDownloader() {
    phaseSubscription_ = parts_.downloader->phase.subscribe(
        [this](const ModelDownloader::Phase& phase) { handleDownloaderPhase(phase); });
    progressSubscription_ = parts_.downloader->fractionCompleted.subscribe([this](double f) { progress_.push(f); });
}

void AppDelegate::handleDownloaderPhase(const ModelDownloader::Phase& phase) {
    using Kind = ModelDownloader::Phase::Kind;
    switch (phase.kind) {
        case Kind::idle:
        case Kind::loading: parts_.menuBar->setState(MenuState::loadingModel()); break;
        case Kind::downloading:
            // Read directly from the downloader, so the menu has a figure at once without waiting
            // for the throttle.
            parts_.menuBar->setState(MenuState::downloading(parts_.downloader->fractionCompleted.value()));
            break;
        case Kind::failed: {
            // The onboarding offers to try again: dictation is not off for good.
            const auto summary = summarize(phase.message);
            parts_.menuBar->showError(summary.headline, summary.reason);
            break;
        }
        case Kind::ready: {
            // Stored before the model is adopted, so even if adoption fails the next launch warms
            // up directly, given all permissions.
            parts_.settings->setHasCompletedOnboarding(true);
            const auto folder = parts_.downloader->modelFolder();
            if (!folder) {
                parts_.menuBar->showError("Model: the download left no model folder");
                parts_.menuBar->showDictationOff();
                return;
            }
            // Ready only once the engine holds the model: a failed adoption would leave every dictation failing.
            parts_.menuBar->setState(MenuState::loadingModel());
            parts_.transcriber->adoptLoadedModel(*folder, [this](std::optional<AppError> error) {
                if (error) {
                    showModelFailure(*error);
                    return;
                }
                ready_ = true;
                parts_.menuBar->setState(MenuState::idle());
                showNeedsAccessibilityIfUntrusted();
            });
            break;
        }
    }
}

void AppDelegate::showOnboarding() {
    auto controller = std::make_unique<OnboardingWindowController>(*parts_.downloader);
    // Set before the window is presented, so finishing it always finds the handler.
    controller->onFinish = [this] {
        parts_.settings->setHasCompletedOnboarding(true);
        // Released once the button that finished it has returned.
        QTimer::singleShot(0, &context_, [this] { onboardingWC_.reset(); });
    };
    onboardingWC_ = std::move(controller);
    onboardingWC_->present();
}

}  // namespace parlo
