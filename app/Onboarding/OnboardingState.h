#pragma once

#include <QFutureWatcher>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/Model/ModelDownloader.h"
#include "app/Permissions/Permissions.h"
#include "app/Published.h"

namespace parlo {

// The first-run onboarding's model: the page on show, the permissions as last polled (once a second for as
// long as it lives), and the download it starts and follows. Main thread only; a permission that reads
// slowly (the microphone asks the sound server) is read on a thread of its own, one read at a time, and its
// entry is written when the answer comes.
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

    // Reads the three grants anew; each entry is written (and announced) every time, a slow one's when its
    // answer arrives (until the first, it holds false; while a read is still out, no second one starts).
    void refreshPermissions();
    // The primary button's action on the page on show; on the download page after a failure, the download
    // again.
    void advance();
    // Shows the download page and starts the job when the downloader is idle or failed.
    void startDownload();
    bool allPermissionsGranted() const;

private:
    void phaseChanged(const ModelDownloader::Phase& phase);
    void write(Permission permission, bool granted);
    void readInBackground(Permission permission);

    QTimer pollTimer_;
    // The answers of reads off the main thread arrive through these; a read still out when the state goes
    // finishes unheard.
    std::map<Permission, std::unique_ptr<QFutureWatcher<bool>>> backgroundReads_;
    std::set<Permission> reading_;
    Subscription phaseSubscription_;
};

}  // namespace parlo
