#pragma once

#include <stdexcept>
#include <string>

namespace ferrox {

// The support module's refusal of a request it cannot serve; what() is the carried message.
class FerroxCoreError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration };

    static FerroxCoreError invalidConfiguration(const std::string& message) {
        return FerroxCoreError(Kind::invalidConfiguration, message);
    }

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    FerroxCoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind_;
};

}  // namespace ferrox
