#pragma once

#include <memory>

namespace parlo {

// The application's one persisted setting.
class OnboardingSettings {
public:
    virtual ~OnboardingSettings() = default;
    virtual bool hasCompletedOnboarding() const = 0;
    // Written and flushed to disk at once.
    virtual void setHasCompletedOnboarding(bool done) = 0;
};

// The setting in the user's configuration folder ($XDG_CONFIG_HOME/Corvane/Parlo.conf).
class StoredSettings final : public OnboardingSettings {
public:
    static constexpr const char* key = "hasCompletedOnboarding";
    bool hasCompletedOnboarding() const override;
    void setHasCompletedOnboarding(bool done) override;
};

}  // namespace parlo
