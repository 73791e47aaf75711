#include "app/Onboarding/OnboardingState.h"

#include <QPromise>

#include <thread>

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
    phaseSubscription_ = downloader.phase.subscribe(
        [this](const ModelDownloader::Phase& phase) { phaseChanged(phase); });
}

void OnboardingState::refreshPermissions() {
    for (const auto permission : allPermissions) {
        if (Permissions::readsSlowly(permission)) {
            readInBackground(permission);
        } else {
            write(permission, Permissions::isGranted(permission));
        }
    }
}

void OnboardingState::write(Permission permission, bool granted) {
    auto map = permissionState.value();
    map[permission] = granted;
    permissionState = std::move(map);
}

void OnboardingState::readInBackground(Permission permission) {
    if (!permissionState.value().contains(permission)) write(permission, false);  // every entry, from the start
    // A server that does not answer holds up one thread, not one more every second.
    if (!reading_.insert(permission).second) return;
    auto& watcher = backgroundReads_[permission];
    if (!watcher) {
        watcher = std::make_unique<QFutureWatcher<bool>>();
        QObject::connect(watcher.get(), &QFutureWatcherBase::finished, [this, permission, watcher = watcher.get()] {
            reading_.erase(permission);
            write(permission, watcher->result());
        });
    }
    QPromise<bool> promise;
    watcher->setFuture(promise.future());
    // Detached: the promise and the permission system are all it touches, and it may outlive us.
    std::thread([promise = std::move(promise), system = Permissions::shared(), permission]() mutable {
        promise.start();
        promise.addResult(system->isGranted(permission));
        promise.finish();
    }).detach();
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
        case Step::downloading:
            // After a failure the button tries again: the same job, which continues the files it had begun.
            if (downloader.phase.value().kind == ModelDownloader::Phase::Kind::failed) {
                startDownload();
            } else {
                step = Step::done;
            }
            break;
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
