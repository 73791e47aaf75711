#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/AppError.h"
#include "app/Mailbox.h"
#include "engine/Core/Audio/SpeechEvidence.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/SonaraConfig.h"

namespace sonara {
class Sonara;
}

namespace parlo {

// What the dictation flow needs of a transcriber; every outcome comes back on the main thread.
class Transcribing {
public:
    using Done = std::function<void(std::optional<AppError> error)>;
    using TextDone = std::function<void(std::optional<std::string> text, std::optional<AppError> error)>;
    virtual ~Transcribing() = default;
    virtual void warmUp(Done done) = 0;
    virtual void adoptLoadedModel(const std::filesystem::path& folder, Done done) = 0;
    virtual void transcribe(std::vector<float> samples, TextDone done) = 0;
};

// Holds the application's one engine and turns takes into text. The engine's calls block, so they run one
// after another, first in first out, on a worker thread of the transcriber's own; each outcome comes back
// on the Qt main thread, where every operation is called. Outcomes still on their way when the transcriber
// goes are dropped, and a running transcription is stopped. A take that holds no speech (a tone, hum, a fan,
// clicks) is not given to the engine, whose model may hear words in it: its text is empty.
class Transcriber final : public Transcribing {
public:
    using Engine = std::shared_ptr<sonara::Sonara>;
    using EngineFactory = std::function<Engine(const sonara::SonaraConfig&)>;
    // What a take shows of speech; called on the worker thread.
    using SpeechCheck = std::function<sonara::SpeechEvidence(std::span<const float> take)>;
    static constexpr const char* modelName = "large-v3-v20240930_turbo_632MB";
    static constexpr const char* language = "ru";

    // `factory` builds engines (by default Sonara::create, which sets up and loads the model);
    // `endpoint` replaces the default model hub and `downloadBase` the hub client's default folder when given;
    // `speech` weighs each take (by default SpeechEvidence::of, from the signal).
    explicit Transcriber(EngineFactory factory = {}, std::optional<std::string> endpoint = std::nullopt,
                         std::optional<std::filesystem::path> downloadBase = std::nullopt, SpeechCheck speech = {});
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Builds an engine for modelName that may fetch the model from the hub, and keeps it. A failure is
    // passed on as it is and keeps the engine held before.
    void warmUp(Done done) override;
    // The same from a model folder already downloaded.
    void adoptLoadedModel(const std::filesystem::path& folder, Done done) override;
    // The take's text: the results' texts joined with single spaces, trimmed; empty for a take without
    // speech. Fails with "model not loaded" when no engine is held when it is called.
    void transcribe(std::vector<float> samples, TextDone done) override;
    bool hasEngine() const { return pipe_ != nullptr; }

    static sonara::SonaraConfig warmUpConfiguration(std::optional<std::string> endpoint = std::nullopt,
                                                    std::optional<std::filesystem::path> downloadBase = std::nullopt);
    static sonara::SonaraConfig adoptionConfiguration(const std::filesystem::path& folder);
    static sonara::DecodingOptions decodingOptions();
    static std::string joinedText(const sonara::TranscriptionResults& results);
    // The engine decodes no window of audio no longer than the options' window clip time (a second): there
    // that is a window's short tail, but here a take of one word is all there is. Such a take is given
    // trailing silence to one spectrogram frame (10 ms) past that length.
    static std::vector<float> paddedTake(std::vector<float> samples);

private:
    void buildEngine(sonara::SonaraConfig config, Done done);
    // Runs `work` on the worker, then `deliver` on the main thread unless the transcriber has gone.
    void enqueue(std::function<std::function<void()>(std::stop_token)> work);
    void runWorker(std::stop_token stop);

    EngineFactory factory_;
    SpeechCheck speech_;
    std::optional<std::string> endpoint_;
    std::optional<std::filesystem::path> downloadBase_;
    Engine pipe_;  // main thread only; a job holds its own reference for as long as it runs
    Mailbox mailbox_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<std::function<void()>(std::stop_token)>> jobs_;
    std::jthread worker_;
};

}  // namespace parlo
