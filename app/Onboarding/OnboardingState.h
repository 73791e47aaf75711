#pragma once

#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "app/Model/ModelDownloader.h"
#include "app/Permissions/Permissions.h"
#include "app/Published.h"

namespace parlo {

// The first-run onboarding's model: the page on show, the permissions as last polled (once a second for as
// long as it lives), and the download it starts and follows. Main thread only.
class OnboardingState {
public:
    enum class Step { welcome = 0, permissions = 1, downloading = 2, done = 3 };
    static std::optional<Step> stepFromRawValue(int raw);

    static constexpr std::chrono::milliseconds defaultPollInterval{1000};

    explicit OnboardingState(ModelDownloader& downloader, std::chrono::milliseconds pollInterval = defaultPollInterval);
    OnboardingState(const OnboardingState&) = delete;
    OnboardingState& operator=(const OnboardingState&) = delete;

    Published<Step> step{Step::welcome};
    Published<std::map<Permission, bool>> permissionState;
    ModelDownloader& downloader;
    // Called when the user confirms the last page.
    std::function<void()> onFinish;

    // Reads the three grants anew; each entry is written (and announced) every time.
    void refreshPermissions();
    // The primary button's action on the page on show.
    void advance();
    // Shows the download page and starts the job when the downloader is idle or failed.
    void startDownload();
    bool allPermissionsGranted() const;

private:
    void phaseChanged(const ModelDownloader::Phase& phase);

    QTimer pollTimer_;
    Subscription phaseSubscription_;
};

}  // namespace parlo
