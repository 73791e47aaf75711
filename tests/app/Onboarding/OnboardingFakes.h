#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/Model/ModelDownloader.h"
#include "app/Permissions/Permissions.h"

namespace parlo::testing {

// Grants the test sets, installed as the process's permission system while it lives.
class ScriptedPermissions final : public PermissionSystem {
public:
    bool isGranted(Permission permission) override { return granted[permission]; }
    void request(Permission permission) override { requested.push_back(permission); }
    void openSettings(Permission permission) override { opened.push_back(permission); }

    void grantAll() {
        for (const auto permission : allPermissions) granted[permission] = true;
    }

    std::map<Permission, bool> granted;
    std::vector<Permission> requested;
    std::vector<Permission> opened;
};

class InstalledPermissions {
public:
    InstalledPermissions() : scripted(std::make_shared<ScriptedPermissions>()) { Permissions::install(scripted); }
    ~InstalledPermissions() { Permissions::install(nullptr); }
    ScriptedPermissions* operator->() const { return scripted.get(); }
    std::shared_ptr<ScriptedPermissions> scripted;
};

// A downloader whose download waits until the test lets it go on (or fail), and whose load does nothing.
// Its state is shared with the downloads, which may outlive the test (the downloader detaches them).
class GatedDownloads {
public:
    ModelDownloader::Download download() {
        return [gate = gate_](const std::string&, const ModelDownloader::ProgressCallback&) {
            std::unique_lock lock(gate->mutex);
            ++gate->started;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->released > 0 || gate->failures > 0 || gate->closing; });
            if (gate->failures > 0 || (gate->closing && gate->released == 0)) {
                if (gate->failures > 0) --gate->failures;
                throw std::runtime_error("connection reset");
            }
            --gate->released;
            return std::filesystem::path("/models/gated");
        };
    }
    // clang-format off
    void release() { change([](Gate& gate) { ++gate.released; }); }
    void fail() { change([](Gate& gate) { ++gate.failures; }); }
    int started() {
        std::lock_guard lock(gate_->mutex);
        return gate_->started;
    }
    std::unique_ptr<ModelDownloader> make() {
        return std::make_unique<ModelDownloader>("test-model", download(), [](const std::filesystem::path&) {});
    }
    // Lets every download still waiting end.
    ~GatedDownloads() { change([](Gate& gate) { gate.closing = true; }); }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0, released = 0, failures = 0;
        bool closing = false;
    };
    // clang-format on
    void change(const std::function<void(Gate&)>& what) {
        std::lock_guard lock(gate_->mutex);
        what(*gate_);
        gate_->changed.notify_all();
    }
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace parlo::testing
