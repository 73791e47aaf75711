#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/Logging.h"
#include "platform/tokenizer/BpeTokenizer.h"
#include "support/ModelState.h"
#include "tests/engine/Core/StageTestModels.h"

// Helpers of the engine facade tests: local configurations over the generated model folder and the
// shared tokenizer folders, a recorder of model-state reports, and stages with chosen sizes.
namespace sonara::testing {

using StatePair = std::pair<std::optional<ferrox::ModelState>, ferrox::ModelState>;

// A tokenizer folder of the shared data, as a hub download lays it out ("whisper-tiny", ...).
inline std::filesystem::path sharedTokenizer(const std::string& name) {
    return std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / name;
}

// A new tokenizer read from a shared tokenizer folder, remembering no folder.
inline std::shared_ptr<const WhisperTokenizer> makeTokenizer(const std::string& name) {
    return std::make_shared<WhisperTokenizerWrapper>(platform::tokenizer::BpeTokenizer::fromFolder(
                                                         sharedTokenizer(name)),
                                                     std::nullopt);
}

// The generated tiny multilingual model folder: the four models, prefill included.
inline const std::filesystem::path& generatedModelFolder() { return StageTestModels::shared().folder.path(); }

// A configuration that loads nothing from the network: a local model folder (when given) and the
// shared multilingual tokenizer folder.
inline SonaraConfig localConfig(std::optional<std::filesystem::path> modelFolder = generatedModelFolder()) {
    SonaraConfig config;
    if (modelFolder) config.modelFolder = modelFolder->string();
    config.tokenizerFolder = sharedTokenizer("whisper-tiny");
    config.download = false;
    return config;
}

// Every engine built sets the process-wide log threshold; each test gives back the one it found.
class EngineTest : public ::testing::Test {
protected:
    void TearDown() override { Logging::shared().setLogLevel(levelBefore_); }

private:
    Logging::LogLevel levelBefore_ = Logging::shared().logLevel();
};

// Every model-state report of an engine, in order.
class ModelStateRecorder {
public:
    void attach(Sonara& engine) {
        engine.setModelStateCallback(
            [this](std::optional<ferrox::ModelState> old, ferrox::ModelState now) { reports.emplace_back(old, now); });
    }
    std::vector<StatePair> reports;
};

// The default decoder, reporting a chosen vocabulary size.
class SizedDecoder : public TextDecoder {
public:
    explicit SizedDecoder(std::optional<std::int64_t> size) : size_(size) {}
    std::optional<std::int64_t> logitsSize() const override { return size_; }

private:
    std::optional<std::int64_t> size_;
};

// The default encoder, reporting a chosen output width.
class SizedEncoder : public AudioEncoder {
public:
    explicit SizedEncoder(std::optional<std::int64_t> width) : width_(width) {}
    std::optional<std::int64_t> embedSize() const override { return width_; }

private:
    std::optional<std::int64_t> width_;
};

// An audio front end that only counts how often capture was stopped.
class MockAudioProcessing : public AudioProcessing {
public:
    MOCK_METHOD(std::optional<AudioProcessorOutputType>, padOrTrim,
                (std::span<const float>, std::int64_t, std::int64_t), (override));
    MOCK_METHOD(std::vector<float>, audioSamples, (), (const, override));
    MOCK_METHOD(void, purgeAudioSamples, (std::int64_t), (override));
    MOCK_METHOD(std::vector<float>, relativeEnergy, (), (const, override));
    MOCK_METHOD(std::int64_t, relativeEnergyWindow, (), (const, override));
    MOCK_METHOD(void, setRelativeEnergyWindow, (std::int64_t), (override));
    MOCK_METHOD(void, startRecordingLive, (std::optional<std::uint32_t>, AudioBufferCallback), (override));
    MOCK_METHOD((std::pair<SampleStream, SampleStream::Continuation>), startStreamingRecordingLive,
                (std::optional<std::uint32_t>), (override));
    MOCK_METHOD(void, pauseRecording, (), (override));
    MOCK_METHOD(void, stopRecording, (), (override));
    MOCK_METHOD(void, resumeRecordingLive, (std::optional<std::uint32_t>, AudioBufferCallback), (override));
};

}  // namespace sonara::testing
