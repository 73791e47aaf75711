#include "app/Onboarding/OnboardingState.h"

namespace parlo {

std::optional<OnboardingState::Step> OnboardingState::stepFromRawValue(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Step>(raw);
}

OnboardingState::OnboardingState(ModelDownloader& downloader, std::chrono::milliseconds pollInterval)
    : downloader(downloader) {
    refreshPermissions();  // the permissions page never shows an empty map
    pollTimer_.setInterval(pollInterval);
    QObject::connect(&pollTimer_, &QTimer::timeout, [this] { refreshPermissions(); });
    pollTimer_.start();
    phaseSubscription_ = downloader.phase.subscribe([this](const ModelDownloader::Phase& phase) { phaseChanged(phase); });
}

void OnboardingState::refreshPermissions() {
    for (const auto permission : allPermissions) {
        auto map = permissionState.value();
        map[permission] = Permissions::isGranted(permission);
        permissionState = std::move(map);
    }
}

bool OnboardingState::allPermissionsGranted() const {
    const auto& map = permissionState.value();
    for (const auto permission : allPermissions) {
        const auto entry = map.find(permission);
        if (entry == map.end() || !entry->second) return false;
    }
    return true;
}

void OnboardingState::phaseChanged(const ModelDownloader::Phase& phase) {
    // The phase handed over, not the downloader's field: that still holds the old one while we are told.
    if (phase.kind == ModelDownloader::Phase::Kind::ready && step.value() == Step::downloading) step = Step::done;
}

void OnboardingState::advance() {
    switch (step.value()) {
        case Step::welcome: step = Step::permissions; break;
        case Step::permissions: startDownload(); break;
        case Step::downloading: step = Step::done; break;
        case Step::done:
            if (onFinish) onFinish();
            break;
    }
}

void OnboardingState::startDownload() {
    step = Step::downloading;
    const auto kind = downloader.phase.value().kind;
    if (kind == ModelDownloader::Phase::Kind::idle || kind == ModelDownloader::Phase::Kind::failed) downloader.run();
}

}  // namespace parlo
