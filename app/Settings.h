#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace parlo {

// The application's one persisted setting.
class OnboardingSettings {
public:
    virtual ~OnboardingSettings() = default;
    virtual bool hasCompletedOnboarding() const = 0;
    // Written and flushed to disk at once.
    virtual void setHasCompletedOnboarding(bool done) = 0;
};

// The setting in the user's configuration folder ($XDG_CONFIG_HOME/Corvane/Parlo.conf). The file is read and
// written only while it is a regular file of a settings file's size (or not there yet): a pipe there would
// block the start in open(), a huge file would be read whole into memory. Otherwise the reason is logged,
// the defaults apply and the file is left as it is.
class StoredSettings final : public OnboardingSettings {
public:
    static constexpr const char* key = "hasCompletedOnboarding";
    // Ours holds one line; a settings file of other programs' size is no settings file of ours.
    static constexpr std::uintmax_t largestFile = 64 * 1024;

    explicit StoredSettings(std::filesystem::path file = defaultFile());
    static std::filesystem::path defaultFile();

    bool hasCompletedOnboarding() const override;
    void setHasCompletedOnboarding(bool done) override;

private:
    // Why the file must not be opened, or nothing when it may.
    std::optional<std::string> unusable() const;

    std::filesystem::path file_;
};

}  // namespace parlo
