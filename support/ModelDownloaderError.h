#pragma once

#include <stdexcept>
#include <string>

namespace ferrox {

// The downloader's own failures; the hub client's errors pass through as they are.
class ModelDownloaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable };

    static ModelDownloaderError modelUnavailable(const std::string& message) {
        return ModelDownloaderError(Kind::modelUnavailable, message);
    }

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    ModelDownloaderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind_;
};

}  // namespace ferrox
