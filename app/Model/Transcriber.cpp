/*
 * Runs engine loads and transcriptions as queued jobs on one worker thread. Each operation goes
 * through enqueue() with a job in two halves: the body runs on the worker, and the closure it
 * returns is posted through the mailbox to the main thread, where it calls `done`. The held engine
 * is replaced in such a closure too, so it needs no lock; the mutex guards just the job queue. The
 * static functions set up the engine and prepare its input and output.
 */
#include "app/Model/Transcriber.h"

#include "app/Log.h"
#include "engine/Core/Sonara.h"

namespace parlo {
namespace {

// Compares with six ASCII blanks directly, so bytes of multi-byte UTF-8 letters match none of
// them; std::isspace would need a cast to unsigned char first.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// An empty `factory` or `speech` gets its default here, so the jobs call both unchecked. The
// worker starts in the last initialiser and may use the mutex, the queue and the mailbox at once,
// so worker_ has to stay the last member declared.
Transcriber::Transcriber(EngineFactory factory, std::optional<std::string> endpoint,
                         std::optional<std::filesystem::path> downloadBase, SpeechCheck speech)
    : factory_(factory ? std::move(factory) : EngineFactory([](const sonara::SonaraConfig& config) -> Engine {
          return sonara::Sonara::create(config);
      })),
      speech_(speech ? std::move(speech) : SpeechCheck(sonara::SpeechEvidence::of)),
      endpoint_(std::move(endpoint)),
      downloadBase_(std::move(downloadBase)),
      worker_([this](std::stop_token stop) { runWorker(stop); }) {}

// Blocks until the job in hand returns. A transcription is given the stop token but a factory call
// is not, so the wait can last as long as a model load. The join is needed because the worker
// still uses the queue and the mailbox.
Transcriber::~Transcriber() {
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
}

namespace {

// Both configurations: verbose off (the engine writes no lines), prewarm and load, no background session;
// every setting not named keeps the engine's default.
sonara::SonaraConfig baseConfiguration() {
    sonara::SonaraConfig config;
    config.verbose = false;
    config.logLevel = sonara::Logging::LogLevel::info;
    config.prewarm = true;
    config.load = true;
    config.useBackgroundDownloadSession = false;
    return config;
}

}  // namespace

sonara::SonaraConfig Transcriber::warmUpConfiguration(std::optional<std::string> endpoint,
                                                      std::optional<std::filesystem::path> downloadBase) {
    auto config = baseConfiguration();
    config.model = modelName;
    config.modelEndpoint = std::move(endpoint);
    config.downloadBase = std::move(downloadBase);
    config.download = true;
    return config;
}

// ModelDownloader loads the folder once with this same configuration before it is adopted, so a
// change here alters both loads.
sonara::SonaraConfig Transcriber::adoptionConfiguration(const std::filesystem::path& folder) {
    auto config = baseConfiguration();
    config.modelFolder = folder.string();
    config.download = false;
    return config;
}

sonara::DecodingOptions Transcriber::decodingOptions() {
    // Every field, as the app asks for it.
    sonara::DecodingOptions options;
    options.verbose = false;
    options.task = sonara::DecodingTask::transcribe;
    options.language = std::string(language);
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = true;
    options.detectLanguage = false;
    options.skipSpecialTokens = true;
    options.withoutTimestamps = true;
    options.wordTimestamps = false;
    options.maxInitialTimestamp = std::nullopt;
    options.maxWindowSeek = std::nullopt;
    options.clipTimestamps = {};
    options.windowClipTime = 1.0f;
    options.promptTokens = std::nullopt;
    options.prefixTokens = std::nullopt;
    options.suppressBlank = true;
    options.suppressTokens = {};
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    options.concurrentWorkerCount = 16;
    options.chunkingStrategy = std::nullopt;
    return options;
}

std::string Transcriber::joinedText(const sonara::TranscriptionResults& results) {
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += results[i]->text();
    }
    // Trims the ends and leaves whitespace inside the texts alone: "one" and "two " give "one
    // two". When all is blank, the first loop stops at begin == end and substr() returns an empty
    // string.
    std::size_t begin = 0, end = joined.size();
    while (begin < end && isSpace(joined[begin])) ++begin;
    while (end > begin && isSpace(joined[end - 1])) --end;
    return joined.substr(begin, end - begin);
}

std::vector<float> Transcriber::paddedTake(std::vector<float> samples) {
    constexpr std::size_t frame = sonara::Sonara::sampleRate / 100;
    // At 16,000 samples a second, for instance, this is 1.0 x 16,000 + 160 = 16,160 samples: a
    // take of 8,000 gets 8,160 zeros, and one of 16,160 or more stays as it is.
    const auto shortest = static_cast<std::size_t>(decodingOptions().windowClipTime *
                                                   static_cast<float>(sonara::Sonara::sampleRate)) +
                          frame;
    if (samples.size() < shortest) samples.resize(shortest, 0.0f);
    return samples;
}

void Transcriber::warmUp(Done done) { buildEngine(warmUpConfiguration(endpoint_, downloadBase_), std::move(done)); }

void Transcriber::adoptLoadedModel(const std::filesystem::path& folder, Done done) {
    buildEngine(adoptionConfiguration(folder), std::move(done));
}

void Transcriber::buildEngine(sonara::SonaraConfig config, Done done) {
    enqueue([this, config = std::move(config), done = std::move(done)](std::stop_token) -> std::function<void()> {
        try {
            Engine engine = factory_(config);
            return [this, engine, done] {
                // Set before `done` is called, so that a callback which asks hasEngine() or starts
                // a take finds the new engine.
                pipe_ = engine;
                if (done) done(std::nullopt);
            };
        } catch (...) {
            return [done, error = AppError::from(std::current_exception())] {
                if (done) done(error);
            };
        }
    });
}

void Transcriber::transcribe(std::vector<float> samples, TextDone done) {
    // Read on the calling thread, as the worker may not touch pipe_. The copy keeps this engine
    // for the take even if another replaces it meanwhile. A take asked for while the first engine
    // is still loading gets null here and fails, although its job runs after the load.
    Engine engine = pipe_;
    enqueue([this, engine, samples = std::move(samples),
             done = std::move(done)](std::stop_token stop) -> std::function<void()> {
        // Checked inside the job, not before queueing, so that this failure too arrives through
        // the mailbox and in its turn among the outcomes.
        if (!engine) {
            return [done] {
                if (done) done(std::nullopt, AppError::modelNotLoaded());
            };
        }
        const auto evidence = speech_(samples);
        const auto counts = format("speech evidence %lld (%lld changing, %lld novel, %lld gliding frames)",
                                   static_cast<long long>(evidence.score()),
                                   static_cast<long long>(evidence.changingFrames),
                                   static_cast<long long>(evidence.novelFrames),
                                   static_cast<long long>(evidence.glidingFrames));
        if (!evidence.holdsSpeech()) {
            // The model's own no-speech probability misses a steady tone, which it may take for words.
            Log::model().info("no speech in the take, not transcribed: " + counts);
            return [done] {
                if (done) done(std::string(), std::nullopt);
            };
        }
        Log::model().info(counts);
        try {
            const auto results = engine->transcribe(paddedTake(samples), decodingOptions(), {}, {}, stop);
            return [done, text = joinedText(results)] {
                if (done) done(text, std::nullopt);
            };
        } catch (...) {
            return [done, error = AppError::from(std::current_exception())] {
                if (done) done(std::nullopt, error);
            };
        }
    });
}

void Transcriber::enqueue(std::function<std::function<void()>(std::stop_token)> work) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void Transcriber::runWorker(std::stop_token stop) {
    while (true) {
        std::function<std::function<void()>(std::stop_token)> job;
        {
            std::unique_lock lock(mutex_);
            // False only when stop is requested and the queue is empty. A job queued at that
            // moment is still taken and run, with the token already set, and the loop ends after
            // it.
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto deliver = job(stop);
        if (stop.stop_requested()) return;
        mailbox_.post(std::move(deliver));
    }
}

}  // namespace parlo
