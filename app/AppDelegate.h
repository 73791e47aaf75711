#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Audio/AudioRecorder.h"
#include "app/Input/HotkeyManager.h"
#include "app/Input/Paster.h"
#include "app/Menu/MenuBarController.h"
#include "app/Model/ModelDownloader.h"
#include "app/Model/Transcriber.h"
#include "app/Onboarding/OnboardingWindowController.h"
#include "app/Published.h"
#include "app/Settings.h"

namespace parlo {

// Everything the application delegate drives; the system's parts for the program, fakes for tests.
struct AppParts {
    std::unique_ptr<MenuBarController> menuBar;
    std::unique_ptr<HotkeyManager> hotkey;
    std::unique_ptr<Recording> recorder;
    std::unique_ptr<Transcribing> transcriber;
    std::unique_ptr<Pasting> paster;
    std::unique_ptr<ModelDownloader> downloader;
    std::unique_ptr<OnboardingSettings> settings;
    // Ends the program (the menu's quit item).
    std::function<void()> quit;

    // The desktop's parts, for the model variant the application uses; `endpoint` replaces the default
    // model hub when given.
    static AppParts system(const std::optional<std::string>& endpoint);
};

// Delays a stream of values to at most one per interval, handing on the latest of each interval; the first
// value after a quiet interval goes on at once.
class Throttle {
public:
    Throttle(std::chrono::milliseconds interval, std::function<void(double)> deliver);
    void push(double value);

private:
    QTimer timer_;
    std::function<void(double)> deliver_;
    std::optional<double> pending_;
};

// The spine of the dictation tool: at launch it wires the menu and the hotkey, follows the model downloader,
// then warms the model up (returning user with every permission) or opens the onboarding; each press of the
// right Alt key records, each release transcribes and pastes, unless another key went down meanwhile (a key
// chord, AltGr typing). Main thread only; takes are transcribed one at a time and pasted in the order they
// were spoken.
class AppDelegate {
public:
    static constexpr std::size_t minimumSamples = 4801;
    static constexpr float silencePeak = 0.005f;
    static constexpr double sampleRate = 16000;
    static constexpr std::chrono::milliseconds progressInterval{150};

    explicit AppDelegate(AppParts parts);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void startRecording();
    void stopAndTranscribe();
    // Another key went down while right Alt is held: the take is a key chord, not dictation.
    void discardChord();
    void observeDownloader();
    void handleDownloaderPhase(const ModelDownloader::Phase& phase);
    void showOnboarding();
    void warmUpModel();

    bool ready() const { return ready_; }
    bool isRecording() const { return isRecording_; }
    OnboardingWindowController* onboarding() const { return onboardingWC_.get(); }
    MenuBarController& menuBar() const { return *parts_.menuBar; }

private:
    void transcribeTake(std::vector<float> samples);
    // A result on the last-text line; while a new take is being recorded the state line keeps saying so.
    void flashResult(const std::string& message);
    void showNeedsAccessibilityIfUntrusted();
    // The model could not be loaded: `ready` stays false, so the hotkey does nothing until the next launch.
    void showModelFailure(const AppError& error);

    AppParts parts_;
    bool isRecording_ = false;
    bool ready_ = false;
    std::unique_ptr<OnboardingWindowController> onboardingWC_;
    Subscription phaseSubscription_;
    Subscription progressSubscription_;
    Throttle progress_;
    QObject context_;  // receives the delegate's deferred work; it is dropped with the delegate
};

}  // namespace parlo
