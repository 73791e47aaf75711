/*
 * Checks how Transcriber builds or adopts an engine, prepares a take for it and turns the results
 * into text. Several tests give it a builder function that returns a ScriptedEngine, which stores
 * the samples and options it gets and answers with preset texts. Calls are asynchronous: build()
 * waits for a warm-up or an adoption, and into() fills an Outcome that a test waits for before it
 * looks at the engine. The last two tests use the default speech check on tones and a recording,
 * and the last one a real model.
 */
#include "app/Model/Transcriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Sonara.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo {
namespace {

using testing::qtApplication;
using testing::waitFor;

// An engine whose transcription returns scripted texts and records what it was asked.
class ScriptedEngine final : public sonara::Sonara {
public:
    explicit ScriptedEngine(const sonara::SonaraConfig& config) : Sonara(config) {}
    sonara::TranscriptionResults transcribe(const std::vector<float>& audio,
                                            const std::optional<sonara::DecodingOptions>& options,
                                            const sonara::TranscriptionCallback& callback,
                                            const sonara::SegmentDiscoveryCallback& segmentCallback,
                                            std::stop_token) override {
        // Guards the records during a call. The tests read them without the lock, so they wait for
        // the outcome first.
        std::lock_guard lock(mutex);
        takes.push_back(audio);
        asked.push_back(options);
        // Once set it stays set: a single call with either callback is enough to fail a test that
        // expects none.
        withCallbacks |= static_cast<bool>(callback) || static_cast<bool>(segmentCallback);
        sonara::TranscriptionResults results;
        // One result per text, so that a test can play an engine that splits a take into several
        // results.
        for (const auto& text : texts) results.push_back(std::make_shared<sonara::TranscriptionResult>(text));
        return results;
    }
    std::mutex mutex;
    // The leading space is there to be trimmed: the caller should get "hello".
    std::vector<std::string> texts{" hello"};
    std::vector<std::vector<float>> takes;
    std::vector<std::optional<sonara::DecodingOptions>> asked;
    bool withCallbacks = false;
};

// Every take counts as speech: the tests of what is done with a take send made-up samples.
sonara::SpeechEvidence anyTakeIsSpeech(std::span<const float>) { return {.changingFrames = 100}; }

// Builds nothing from the network: the engine's own set-up has nothing to do.
std::shared_ptr<ScriptedEngine> scriptedEngine() {
    sonara::SonaraConfig config;
    config.download = false;
    return sonara::Sonara::create<ScriptedEngine>(config);
}

class TranscriberTest : public ::testing::Test {
protected:
    void SetUp() override { qtApplication(); }
    // Building an engine sets the process-wide log level, so it is put back for the tests that
    // follow.
    void TearDown() override { sonara::Logging::shared().setLogLevel(logLevel_); }

    // The outcome of one call, waited for on the main thread.
    struct Outcome {
        // Tells a finished call from one still under way, during which text and error are both
        // unset.
        bool done = false;
        std::optional<std::string> text;
        std::optional<AppError> error;
    };
    // The callback writes through a reference, so the Outcome has to live until the callback has
    // run; the tests wait for done while it is in scope.
    Transcriber::TextDone into(Outcome& outcome) {
        return [&outcome](std::optional<std::string> text, std::optional<AppError> error) {
            outcome = {true, std::move(text), std::move(error)};
        };
    }
    // Turns an asynchronous warm-up or adoption into a plain call: it passes in its own callback,
    // waits, and returns the error, or nothing on success. The callback refers to locals of this
    // function, which is why the wait is here and not in the tests.
    std::optional<AppError> build(const std::function<void(Transcriber::Done)>& call) {
        bool done = false;
        std::optional<AppError> error;
        call([&](std::optional<AppError> e) {
            done = true;
            error = std::move(e);
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return error;
    }

    std::vector<sonara::SonaraConfig> configs;

private:
    sonara::Logging::LogLevel logLevel_ = sonara::Logging::shared().logLevel();
};

TEST_F(TranscriberTest, DecodesEveryTakeWithTheAppsOptions) {
    const char* expected = R"({"verbose":false,"task":{"transcribe":{}},"language":"ru","temperature":0.0,)"
                           R"("temperatureIncrementOnFallback":0.2,"temperatureFallbackCount":5,"sampleLength":224,)"
                           R"("topK":5,"usePrefillPrompt":true,"usePrefillCache":true,"detectLanguage":false,)"
                           R"("skipSpecialTokens":true,"withoutTimestamps":true,"wordTimestamps":false,)"
                           R"("clipTimestamps":[],"windowClipTime":1.0,"suppressBlank":true,"supressTokens":[],)"
                           R"("compressionRatioThreshold":2.4,"logProbThreshold":-1.0,)"
                           R"("firstTokenLogProbThreshold":-1.5,"noSpeechThreshold":0.6,"concurrentWorkerCount":16})";
    // Both sides are compared as text with the keys in order, so a renamed, missing or reordered
    // key fails as well as a changed value. Parsing the expected text first gives it the same
    // number format and spacing as the encoded options.
    EXPECT_EQ(Transcriber::decodingOptions().encode().dump(), sonara::OrderedJSON::parse(expected).dump());

    auto engine = scriptedEngine();
    // The fourth argument replaces the speech check, so that two made-up samples reach the engine.
    Transcriber transcriber([&](const sonara::SonaraConfig&) { return engine; }, {}, {}, anyTakeIsSpeech);
    EXPECT_FALSE(build([&](auto done) { transcriber.warmUp(done); }).has_value());
    Outcome outcome;
    transcriber.transcribe({0.1f, 0.2f}, into(outcome));
    ASSERT_TRUE(waitFor([&] { return outcome.done; }));
    EXPECT_EQ(outcome.text, "hello");
    ASSERT_EQ(engine->asked.size(), 1u);
    // The options have to be passed with the take; an empty optional would leave the choice to the
    // engine.
    EXPECT_EQ(engine->asked[0]->encode().dump(), Transcriber::decodingOptions().encode().dump());
    ASSERT_EQ(engine->takes.size(), 1u);
    // Just the first two samples are compared, because a take this short is filled up with
    // silence.
    EXPECT_EQ(engine->takes[0][0], 0.1f);
    EXPECT_EQ(engine->takes[0][1], 0.2f);
    EXPECT_FALSE(engine->withCallbacks);
}

TEST_F(TranscriberTest, ATakeOfASecondOrLessGetsSilenceToJustPastASecond) {
    // The engine decodes no window of audio of a second or less (16000 samples).
    struct Case {
        std::size_t samples;
        std::size_t sent;
    };
    // The target is 16160 samples: 16000 for the second and 160 more, 10 ms at 16 kHz. So 9600
    // samples get 6560 zeros and 16000 get 160, while the takes of 16160 and above pass unchanged.
    const Case cases[] = {{1, 16160}, {9600, 16160}, {16000, 16160}, {16160, 16160}, {16161, 16161}, {48000, 48000}};
    auto engine = scriptedEngine();
    Transcriber transcriber([&](const sonara::SonaraConfig&) { return engine; }, {}, {}, anyTakeIsSpeech);
    build([&](auto done) { transcriber.warmUp(done); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // Not zero, so that the samples of the take can be told from the silence behind them.
        std::vector<float> take(c.samples, 0.25f);
        Outcome outcome;
        transcriber.transcribe(take, into(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome.done; }));
        const auto& sent = engine->takes.back();
        // An ASSERT, because the comparison below reads as many samples from sent as the take has
        // and could run past the end if sent were shorter.
        ASSERT_EQ(sent.size(), c.sent);
        EXPECT_TRUE(std::equal(take.begin(), take.end(), sent.begin()));  // the take itself, then silence
        EXPECT_TRUE(std::all_of(sent.begin() + static_cast<std::ptrdiff_t>(c.samples), sent.end(),
                                [](float sample) { return sample == 0.0f; }));
    }
}

TEST_F(TranscriberTest, BuildsTheEngineFromTheModelNameOrFromAFolder) {
    struct Expected {
        std::optional<std::string> model;
        std::optional<std::string> modelFolder;
        bool download;
    };
    // Common to both ways of building: apart from the three values in Expected, a download by name
    // and a folder on disk must give the same settings.
    const auto check = [](const sonara::SonaraConfig& config, const Expected& expected) {
        EXPECT_EQ(config.model, expected.model);
        EXPECT_EQ(config.modelFolder, expected.modelFolder);
        EXPECT_EQ(config.download, expected.download);
        EXPECT_FALSE(config.verbose);
        EXPECT_EQ(config.logLevel, sonara::Logging::LogLevel::info);
        EXPECT_EQ(config.prewarm, true);
        EXPECT_EQ(config.load, true);
        EXPECT_FALSE(config.useBackgroundDownloadSession);
        // Everything else takes the engine's defaults: the default repository, hub and folders.
        EXPECT_FALSE(config.downloadBase || config.modelRepo || config.modelToken || config.modelEndpoint ||
                     config.tokenizerFolder || config.computeOptions || config.audioInputConfig);
        EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder || config.textDecoder ||
                     config.segmentSeeker || config.voiceActivityDetector || config.logitsFilters);
    };
    check(Transcriber::warmUpConfiguration(), {"large-v3-v20240930_turbo_632MB", std::nullopt, true});
    // The app's own folder for models, where its download puts them.
    EXPECT_EQ(Transcriber::warmUpConfiguration(std::nullopt, "/home/u/Dokumente/huggingface").downloadBase,
              "/home/u/Dokumente/huggingface");
    // Adoption names a folder and no model, and turns the download off, so the files must already
    // be there.
    check(Transcriber::adoptionConfiguration("/models/x"), {std::nullopt, "/models/x", false});
}

TEST_F(TranscriberTest, JoinsTheResultsWithSingleSpacesAndTrimsOnlyTheEnds) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    };
    // Joining comes first and trimming last. An empty text between two others therefore leaves two
    // spaces, one on each side of it, and a list of nothing but whitespace comes out empty.
    const Case cases[] = {
        {{}, ""},
        {{" Привет, мир. "}, "Привет, мир."},
        {{"\n\tone\r\n"}, "one"},
        {{"one", "two", "three"}, "one two three"},
        {{"one", "", "three"}, "one  three"},
        {{" ", "\n"}, ""},
    };
    for (const auto& c : cases) {
        sonara::TranscriptionResults results;
        for (const auto& text : c.texts) results.push_back(std::make_shared<sonara::TranscriptionResult>(text));
        EXPECT_EQ(Transcriber::joinedText(results), c.joined);
    }
}

TEST_F(TranscriberTest, WithoutAnEngineATakeFailsWithModelNotLoaded) {
    // Counts the builder's calls: a take that arrives without an engine must fail and not start
    // building one, so the count is still 0 after it.
    int built = 0;
    Transcriber transcriber([&](const sonara::SonaraConfig&) -> Transcriber::Engine {
        ++built;
        throw sonara::WhisperError::modelsUnavailable("Model not found");
    });
    Outcome before;
    transcriber.transcribe({0.5f}, into(before));
    ASSERT_TRUE(waitFor([&] { return before.done; }));
    ASSERT_TRUE(before.error.has_value());
    EXPECT_EQ(before.error->domain(), "Parlo");
    EXPECT_EQ(before.error->code(), 2);
    EXPECT_EQ(before.error->message(), "model not loaded");
    EXPECT_EQ(built, 0);
    // A failed warm-up leaves it so, and passes the engine's error on.
    const auto error = build([&](auto done) { transcriber.warmUp(done); });
    ASSERT_TRUE(error.has_value());
    // Searched for and not compared as a whole, so the error may put words of its own around the
    // engine's text.
    EXPECT_NE(error->message().find("Model not found"), std::string::npos);
    EXPECT_FALSE(transcriber.hasEngine());
}

TEST_F(TranscriberTest, AFailedWarmUpKeepsTheEngineHeldBefore) {
    auto first = scriptedEngine();
    first->texts = {"from the first engine"};
    bool fail = false;
    Transcriber transcriber(
        [&](const sonara::SonaraConfig&) -> Transcriber::Engine {
            // Read at each build, so that with one transcriber the adoption can succeed and the
            // later warm-up fail.
            if (fail) throw std::runtime_error("no hub");
            return first;
        },
        {}, {}, anyTakeIsSpeech);
    EXPECT_FALSE(build([&](auto done) { transcriber.adoptLoadedModel("/models/x", done); }).has_value());
    fail = true;
    // A build that throws hands on the exception's text and leaves the engine from the adoption in
    // place, which the take below then reaches.
    EXPECT_EQ(build([&](auto done) { transcriber.warmUp(done); })->message(), "no hub");
    Outcome outcome;
    transcriber.transcribe({0.5f}, into(outcome));
    ASSERT_TRUE(waitFor([&] { return outcome.done; }));
    EXPECT_EQ(outcome.text, "from the first engine");
}

TEST_F(TranscriberTest, TakesAreTranscribedOneAtATimeInOrder) {
    auto engine = scriptedEngine();
    Transcriber transcriber([&](const sonara::SonaraConfig&) { return engine; }, {}, {}, anyTakeIsSpeech);
    build([&](auto done) { transcriber.warmUp(done); });
    std::vector<float> order;
    // All five are handed over before the test waits, so they can queue up. Each take is one
    // sample with its own number, which still identifies it in the engine when silence has been
    // added behind it.
    for (int i = 1; i <= 5; ++i) {
        // i is captured by value, since the callback may run after the loop has moved on.
        transcriber.transcribe({static_cast<float>(i)},
                               [&order, i](auto, auto) { order.push_back(static_cast<float>(i)); });
    }
    ASSERT_TRUE(waitFor([&] { return order.size() == 5; }));
    // Two orders are checked: that of the callbacks here, and below that of the takes as the
    // engine received them.
    EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 4, 5}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(engine->takes[i].front(), static_cast<float>(i + 1));
}

// The bundled model hears words in a steady tone ("по", "от"), and its no-speech probability stays near 0
// there: a take without speech never reaches the engine, and its text is empty.
TEST_F(TranscriberTest, ATakeWithoutSpeechIsNotTranscribed) {
    const auto tone = [](double hz, std::size_t samples) {
        std::vector<float> take(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            // A sine of amplitude 0.3 at 16000 samples a second: 440 Hz repeats about every 36
            // samples. The 32000 samples asked for below last two seconds, the 8000 half a second.
            take[i] = 0.3f * static_cast<float>(std::sin(hz * 2 * std::numbers::pi * static_cast<double>(i) / 16000));
        }
        return take;
    };
    const auto spoken =
        sonara::AudioProcessor::loadAudioAsFloatArray(std::string(PARLO_SOURCE_ROOT) + "/samples/number-ru.flac",
                                                      sonara::AudioInputConfig::ChannelMode::sumChannels());
    struct Case {
        const char* name;
        std::vector<float> take;
        bool transcribed;
    };
    const Case cases[] = {
        {"a 440 Hz tone", tone(440, 32000), false},
        {"a 250 Hz burst", tone(250, 8000), false},
        {"silence", std::vector<float>(32000, 0.0f), false},
        {"a spoken number", spoken, true},
    };
    auto engine = scriptedEngine();
    // The engine would give this answer to whatever take it got, so an empty text below means that
    // it was not asked.
    engine->texts = {"по"};
    // No fourth argument: unlike the tests that pass anyTakeIsSpeech, this one leaves the default
    // speech check to judge the takes.
    Transcriber transcriber([&](const sonara::SonaraConfig&) { return engine; });
    build([&](auto done) { transcriber.warmUp(done); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the engine and its list grows, so each compares with the count before
        // its own take: it stays at 0 for the first three and goes to 1 for the recording.
        const std::size_t asked = engine->takes.size();
        // A new capture in each round, so that a line logged for one take does not count for the
        // next.
        testing::AppLogCapture log;
        Outcome outcome;
        transcriber.transcribe(c.take, into(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome.done; }));
        ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
        // A take without speech is a success with an empty text. An unset text would not equal the
        // empty string and would fail here.
        EXPECT_EQ(outcome.text, c.transcribed ? "по" : "");
        EXPECT_EQ(engine->takes.size(), asked + (c.transcribed ? 1 : 0));
        const auto lines = log.lines();
        // The line has to appear exactly when the take was held back. Its start is compared and
        // not the whole, because the measured evidence follows.
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                  return line.starts_with(
                                      "model: no speech in the take, not transcribed: speech evidence ");
                              }),
                  !c.transcribed);
    }
}

// The bundled model, adopted from its folder, on a spoken Russian sample.
TEST_F(TranscriberTest, TheBundledModelTranscribesASpokenSample) {
    const std::filesystem::path bundled = std::filesystem::path(PARLO_SOURCE_ROOT) / "models" / "parlo-tiny-en-ru";
    // Without the model on disk the test is skipped and does not fail.
    if (!std::filesystem::exists(bundled)) GTEST_SKIP() << "no bundled model";
    // The model folder as a download lays it out: the bundled folder already holds its tokenizer beside the models.
    parlo::testing::TestFolder folder;
    // Links spare copying the model. The folder that holds them is temporary, so a file created
    // directly in it does not land in the source tree.
    for (const auto& entry : std::filesystem::directory_iterator(bundled)) {
        std::filesystem::create_symlink(entry.path(), folder.path() / entry.path().filename());
    }
    // Built without arguments, so the real engine and the default speech check both take part: the
    // sample has to pass the check before it is decoded.
    Transcriber transcriber;
    const auto error = build([&](auto done) { transcriber.adoptLoadedModel(folder.path(), done); });
    ASSERT_FALSE(error.has_value()) << error->message();
    const auto samples =
        sonara::AudioProcessor::loadAudioAsFloatArray(std::string(PARLO_SOURCE_ROOT) + "/samples/number-ru.flac",
                                                      sonara::AudioInputConfig::ChannelMode::sumChannels());
    Outcome outcome;
    transcriber.transcribe(samples, into(outcome));
    // A real model decodes the sample here, so the wait may last up to two minutes.
    ASSERT_TRUE(waitFor([&] { return outcome.done; }, std::chrono::seconds(120)));
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
    // The whole text has to match: the number written out in words, with no space left at either
    // end.
    EXPECT_EQ(outcome.text, "две тысячи триста сорок семь");
}

}  // namespace
}  // namespace parlo
