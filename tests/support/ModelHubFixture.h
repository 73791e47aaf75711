/*
 * Lets downloader tests run against a local hub while watching what the downloader asks of it. The
 * fixture publishes a generated model before each test and builds downloaders whose client factory
 * comes from the recorder. Each client made that way notes a call in the recorder and then
 * forwards it to a real client, so tests can check both the files and the sequence of requests.
 * The clients keep a reference to the recorder, which must therefore outlive them.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ModelDownloader.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"
#include "tests/support/LogCapture.h"
#include "tools/ml/TestModelGenerator.h"

// A loopback hub holding a generated model, a scratch download base, and a hub-client factory that
// records every client it makes and every call, passing them on to the real client.
namespace ferrox::testing {

using platform::hub::loopback::ScratchFolder;
using platform::hub::loopback::TestHub;

inline const std::string repoId = "ferroxinc/sonara-coreml";
inline const std::string modelName = "MelSpectrogram";

struct HubCall {
    int client;             // index of the client in the order made
    std::string operation;  // "listFiles", "snapshot" or "localRepoLocation"
    HubRepo repo;
    // Empty for localRepoLocation, which takes no revision; globs is empty there as well.
    std::string revision;
    std::vector<std::string> globs;
};

// Everything one downloader's clients were made with and asked.
class HubRecorder {
public:
    // The returned function captures this, so it must not be called after the recorder is gone.
    HubClientFactory factory() {
        return [this](const HubClientSettings& settings) -> std::unique_ptr<ModelHubClient> {
            std::lock_guard lock(mutex_);
            // Stored before the real client is built, so an attempt that throws still shows up in
            // settings().
            settings_.push_back(settings);
            // The index is the position of the settings just added: the first client gets 1 - 1 =
            // 0. Holding the lock from the push to here keeps two threads from sharing an index.
            return std::make_unique<Client>(*this, static_cast<int>(settings_.size()) - 1,
                                            defaultHubClientFactory()(settings));
        };
    }

    // Returns a copy made under the lock, so callers can walk it while clients go on recording.
    std::vector<HubClientSettings> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::vector<HubCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The clients' offline flags in the order they were made.
    std::vector<std::optional<bool>> offlineFlags() const {
        std::vector<std::optional<bool>> flags;
        // Locking is left to settings(). Taking mutex_ here as well would deadlock, since it is
        // not recursive.
        for (const auto& s : settings()) flags.push_back(s.useOfflineMode);
        return flags;
    }
    // "<client>:<operation>" of every call, in order.
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        // A snapshot by the first client reads "0:snapshot".
        for (const auto& call : calls()) names.push_back(std::to_string(call.client) + ":" + call.operation);
        return names;
    }

private:
    // Being nested, it can reach the recorder's private mutex and call list.
    class Client final : public ModelHubClient {
    public:
        Client(HubRecorder& recorder, int index, std::unique_ptr<ModelHubClient> real)
            : recorder_(recorder), index_(index), real_(std::move(real)) {}

        std::vector<std::string> listFiles(const HubRepo& repo, const std::string& revision,
                                           const std::vector<std::string>& globs) override {
            // Recorded before forwarding, so a call that throws is still listed.
            record("listFiles", repo, revision, globs);
            return real_->listFiles(repo, revision, globs);
        }
        std::filesystem::path snapshot(const HubRepo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressCallback& progress) override {
            record("snapshot", repo, revision, globs);
            return real_->snapshot(repo, revision, globs, progress);
        }
        std::filesystem::path localRepoLocation(const HubRepo& repo) override {
            record("localRepoLocation", repo, {}, {});
            return real_->localRepoLocation(repo);
        }

    private:
        void record(std::string operation, const HubRepo& repo, const std::string& revision,
                    const std::vector<std::string>& globs) {
            // The lock ends with this function, before the real call starts, so a slow request
            // does not hold up other clients or readers.
            std::lock_guard lock(recorder_.mutex_);
            recorder_.calls_.push_back({index_, std::move(operation), repo, revision, globs});
        }

        HubRecorder& recorder_;
        int index_;
        std::unique_ptr<ModelHubClient> real_;
    };

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<HubClientSettings> settings_;
    std::vector<HubCall> calls_;
};

// Writes a generated mel-spectrogram model into <folder>/<info's levels> and returns the model's path.
inline std::filesystem::path writeModel(const std::filesystem::path& folder, const ModelInfo& info,
                                        tools::ml::Form form = tools::ml::Form::compiled) {
    return tools::ml::writeMelSpectrogramModel(info.modelFolder(folder), 80, form);
}

class ModelHubFixture : public ::testing::Test {
protected:
    // Runs before each test body, so every test starts with info's model already on its own hub.
    void SetUp() override { publishModel(info); }

    // Puts a generated model's files on the hub under info's levels.
    void publishModel(const ModelInfo& published) {
        // Only a staging area: the files are read back and put on the hub under their relative
        // paths, so the folder can vanish when this returns.
        ScratchFolder source;
        writeModel(source.path(), published);
        for (const auto& file : source.files()) {
            hub.putFile(repoId, file, platform::hub::loopback::readFile(source.path() / file),
                        file.ends_with(".safetensors"));
        }
    }

    // Points the downloader at the loopback endpoint and the scratch base, which keeps tests off
    // the public hub and the user's own cache.
    ModelDownloadConfig config(std::optional<std::string> modelFolder = std::nullopt) const {
        return ModelDownloadConfig(base().string(), repoId, std::nullopt, std::move(modelFolder), false, hub.endpoint(),
                                   "main");
    }
    // Uses the recording factory, so what this downloader's clients do appears in recorder.
    ModelDownloader downloader(std::optional<std::string> modelFolder = std::nullopt) {
        return ModelDownloader(config(std::move(modelFolder)), recorder.factory());
    }

    std::filesystem::path base() const { return scratch.path() / "huggingface"; }
    // Spells out the two halves of repoId as folder levels; changing repoId means changing this
    // too.
    std::filesystem::path repoFolder() const { return base() / "models" / "ferroxinc" / "sonara-coreml"; }

    const ModelInfo info{"v20240930", "f16", "sonara-tiny", platform::ml::ComputeUnits::cpuOnly};
    TestHub hub;
    ScratchFolder scratch;
    // As a fixture member it outlives any downloader held in a test body, which the clients'
    // references depend on.
    HubRecorder recorder;
    LogCapture log;
};

}  // namespace ferrox::testing
