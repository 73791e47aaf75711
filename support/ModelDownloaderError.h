#pragma once

#include <stdexcept>
#include <string>

namespace ferrox {

// The downloader's own failures; the hub client's errors pass through as they are.
class ModelDownloaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable };

    static ModelDownloaderError modelUnavailable(std::string message) {
        return ModelDownloaderError(Kind::modelUnavailable, std::move(message));
    }

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    ModelDownloaderError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}

    Kind kind_;
};

}  // namespace ferrox
