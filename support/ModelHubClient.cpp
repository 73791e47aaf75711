/*
 * Adapts the platform's hub client to the ModelHubClient interface. Each call first passes its
 * repository through checked, which rejects unsupported kinds before the platform client is
 * reached and hands on the bare id. The factory builds a new adapter from the settings given at
 * each call.
 */
#include "support/ModelHubClient.h"

#include "platform/hub/HubClient.h"
#include "platform/hub/HubError.h"

namespace ferrox {
namespace {

class PlatformHubClient final : public ModelHubClient {
public:
    explicit PlatformHubClient(const HubClientSettings& settings) : client_(options(settings)) {}

    std::vector<std::string> listFiles(const HubRepo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs) override {
        return client_.listFiles(checked(repo), revision, globs);
    }

    std::filesystem::path snapshot(const HubRepo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs, const ProgressCallback& progress) override {
        return client_.snapshot(checked(repo), revision, globs, progress);
    }

    std::filesystem::path localRepoLocation(const HubRepo& repo) override {
        return client_.localRepoLocation(checked(repo));
    }

private:
    // Static because it runs in the constructor's initializer list, before client_ exists.
    static platform::hub::HubClientOptions options(const HubClientSettings& settings) {
        platform::hub::HubClientOptions options;
        options.downloadBase = settings.downloadBase;
        options.token = settings.token;
        options.endpoint = settings.endpoint;
        options.useBackgroundSession = settings.useBackgroundSession;
        options.useOfflineMode = settings.useOfflineMode;
        return options;
    }

    // The platform client serves model repositories only.
    static const std::string& checked(const HubRepo& repo) {
        // Type "datasets" with id "a/b" throws with the text: Unsupported repository kind
        // "datasets" for a/b.
        if (repo.type != "models") {
            throw platform::hub::HubError(platform::hub::HubError::Kind::invalidPath,
                                          "Unsupported repository kind \"" + repo.type + "\" for " + repo.id);
        }
        // The reference points into the caller's repo, so it must be used while that object lives,
        // as the forwarding calls do.
        return repo.id;
    }

    platform::hub::HubClient client_;
};

}  // namespace

HubClientFactory defaultHubClientFactory() {
    // Captures nothing, so the factory can be copied and called repeatedly; the caller owns each
    // client.
    return [](const HubClientSettings& settings) -> std::unique_ptr<ModelHubClient> {
        return std::make_unique<PlatformHubClient>(settings);
    };
}

}  // namespace ferrox
