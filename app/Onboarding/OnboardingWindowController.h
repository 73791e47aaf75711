#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/Model/ModelDownloader.h"
#include "app/Onboarding/OnboardingState.h"
#include "app/Onboarding/OnboardingView.h"

namespace parlo {

// The first-run window: 480 x 580, titled "Quillo", holding the onboarding's state and pages. Finishing
// closes the window and then calls the owner's callback; closing it any other way calls nothing, and the
// state lives on (its poll and a running download go on). Main thread only.
class OnboardingWindowController {
public:
    explicit OnboardingWindowController(ModelDownloader& downloader,
                                        std::chrono::milliseconds pollInterval = OnboardingState::defaultPollInterval);
    ~OnboardingWindowController();
    OnboardingWindowController(const OnboardingWindowController&) = delete;
    OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

    // Shows the window, raised and active.
    void present();
    void close();

    // Called after the window has closed by finishing. The owner must not destroy the controller from inside
    // it (the call comes from the window's button); it may schedule that.
    std::function<void()> onFinish;

    OnboardingState& state() { return state_; }
    QWidget& window() { return *window_; }
    OnboardingView& view() { return *view_; }

private:
    OnboardingState state_;
    std::unique_ptr<QWidget> window_;
    OnboardingView* view_;
};

}  // namespace parlo
