#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/hub/HubClient.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"

// A loopback hub seeded with a small model repository, a scratch download base and clients bound
// to both.
namespace platform::hub::loopback {

inline const std::string modelRepo = "ferroxinc/sonara-coreml";

// Deterministic bytes of a given size.
inline std::string bytesOf(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

struct SeedFile {
    std::string path;
    std::string content;
    bool large;
};

inline std::vector<SeedFile> seedFiles() {
    return {
        {"config.json", R"({"name":"sonara","version":"1"})", false},
        {"openai_whisper-tiny/AudioEncoder.mlmodelc/model.json", R"({"kind":"AudioEncoder"})", false},
        {"openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors", bytesOf(300'000, 1), true},
        {"openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors", bytesOf(70'000, 2), true},
        {"openai_whisper-base/TextDecoder.mlmodelc/model.json", R"({"kind":"TextDecoder"})", false},
        {"notes/a file+name%.txt", "spaces, plus and percent in the name", false},
    };
}

class HubFixture : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& file : seedFiles()) hub.putFile(modelRepo, file.path, file.content, file.large);
    }

    // Patient limits: a sanitised run on a busy machine can pause a transfer for seconds, and only
    // the tests about stalls want a client that gives up quickly (impatientOptions).
    HubClientOptions options(std::optional<std::string> token = std::nullopt) const {
        HubClientOptions result;
        result.downloadBase = base();
        result.endpoint = hub.endpoint();
        result.token = std::move(token);
        result.limits.connectTimeout = std::chrono::seconds(10);
        result.limits.lowSpeedTime = std::chrono::seconds(0);
        result.limits.stallTimeout = std::chrono::seconds(20);
        return result;
    }

    HubClientOptions impatientOptions() const {
        auto result = options();
        result.limits.connectTimeout = std::chrono::milliseconds(1000);
        result.limits.lowSpeedTime = std::chrono::seconds(1);
        result.limits.stallTimeout = std::chrono::milliseconds(800);
        return result;
    }

    HubClient client(std::optional<std::string> token = std::nullopt) const {
        return HubClient(options(std::move(token)));
    }

    HubClient offlineClient() const {
        auto offline = options();
        offline.useOfflineMode = true;
        return HubClient(offline);
    }

    std::filesystem::path base() const { return scratch.path() / "huggingface"; }
    std::filesystem::path repoFolder() const { return base() / "models" / "ferroxinc" / "sonara-coreml"; }

    TestHub hub;
    ScratchFolder scratch;
};

// Runs `body` and returns the HubError it throws; fails the test when it throws none.
template <typename Body>
HubError hubErrorOf(Body&& body) {
    try {
        body();
    } catch (const HubError& error) {
        return error;
    }
    ADD_FAILURE() << "no HubError thrown";
    return HubError(HubError::Kind::io, "none");
}

}  // namespace platform::hub::loopback
