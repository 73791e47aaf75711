/*
 * These tests check that language detection loads the models, cuts or pads the audio to one
 * window, and runs mel, encoder and a single decoder language step on it. Most use scripted stages
 * that the test and the engine share, so a test can change their flags after creation and read
 * their records after the call. The file form of detection is tested apart, by a subclass that
 * catches the samples it hands to the array form. The last two tests run a real generated model to
 * confirm that audio past the window and damaged samples have no influence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Text/TokenSampler.h"
#include "tests/engine/Core/ScriptedSonara.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;
using testing::ScriptedFeatureExtractor;
using testing::ScriptedSonara;

// Stands in for the encoder model. It ignores the features it is given, so a test controls it
// through the flag and reads back how often it ran.
class ScriptedEncoder : public AudioEncoding {
public:
    bool yieldsNothing = false;
    int calls = 0;

    std::optional<std::int64_t> embedSize() const override { return 4; }
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType&, std::stop_token) override {
        // Counted before the early return, so a call that yields nothing is still recorded.
        ++calls;
        if (yieldsNothing) return std::nullopt;
        // The 4 and the 6 match the embedding size and window size that the scripted decoder
        // reports. Change them together, so the stages keep describing the same shape.
        return MultiArray({1, 4, 1, 6}, DataType::float16);
    }
};

// A decoder whose language step is a script: it records what it was given and answers with the
// language and probabilities of the script, or fails.
class ScriptedLanguageDecoder : public TextDecoding {
public:
    bool multilingual = true;
    // When false, the cache dimension below is reported as unknown and decoder inputs cannot be
    // prepared, which is how one of the failure cases is produced.
    bool dimensionsKnown = true;
    bool stepFails = false;
    // The language named is also the one with the higher value in the map, so the scripted answer
    // is consistent in itself. The engine is expected to return both parts unchanged.
    DecodingResult answer{.language = "de", .languageProbs = {{"de", -0.25f}, {"en", -1.5f}}};

    // The -1 defaults are values that a correct call does not produce: the expected temperature is
    // 0 and the end token comes from the tokenizer.
    struct Seen {
        std::vector<std::int64_t> prompt;
        float samplerTemperature = -1;
        std::int64_t samplerEndToken = -1;
        bool verbose = false;
        float temperature = -1;
    };
    // Stays empty until the language step runs, so a test can tell "not reached" from "reached
    // with odd values".
    std::optional<Seen> seen;

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override { tokenizer_ = std::move(tokenizer); }
    std::shared_ptr<WhisperMLModel> prefillData() const override { return nullptr; }
    void setPrefillData(std::shared_ptr<WhisperMLModel>) override {}
    bool isModelMultilingual() const override { return multilingual; }
    void setIsModelMultilingual(bool value) override { multilingual = value; }
    bool supportsWordTimestamps() const override { return false; }
    std::optional<std::int64_t> logitsSize() const override { return 51865; }
    // The empty braces make an empty optional, meaning no filters were set, and not an empty list
    // of filters.
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const override { return {}; }
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>>) override {}
    std::optional<std::int64_t> kvCacheEmbedDim() const override {
        return dimensionsKnown ? std::optional<std::int64_t>(4) : std::nullopt;
    }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return Constants::maxTokenContext; }
    std::optional<std::int64_t> windowSize() const override { return 6; }
    std::optional<std::int64_t> embedSize() const override { return 4; }
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                                   std::stop_token) override {
        return std::nullopt;
    }
    DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                              const DecodingOptions&, const TranscriptionCallback&, std::stop_token) override {
        // Detection has its own decoder step, so arriving here means the engine took the
        // transcription path. The failure is recorded without throwing, and an empty result lets
        // the test finish.
        ADD_FAILURE() << "language detection decodes no text";
        return {};
    }
    DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType& decoderInputs,
                                  TokenSampling& sampler, const DecodingOptions& options,
                                  platform::ml::Half temperature, std::stop_token) override {
        // The sampler arrives through its interface. If it is not the greedy one, the cast gives
        // null and -1 is recorded for both sampler fields, which then fail the comparison with 0
        // and the end token.
        const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler);
        seen = Seen{decoderInputs.initialPrompt(), greedy ? static_cast<float>(greedy->temperature()) : -1,
                    greedy ? greedy->eotToken() : -1, options.verbose, static_cast<float>(temperature)};
        // Thrown after the inputs are recorded. The failure test expects a different kind and
        // message at the engine's surface, so the engine has to translate this error and not pass
        // it through.
        if (stepFails) throw WhisperError::decodingLogitsFailed("Scripted step failure");
        return answer;
    }

private:
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
};

// Owns one set of stages jointly with the engine built from its configuration. Use a fresh set for
// each case, because the flags and counters are not reset.
struct Stages {
    std::shared_ptr<ScriptedFeatureExtractor> extractor;
    std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
    std::shared_ptr<ScriptedLanguageDecoder> decoder = std::make_shared<ScriptedLanguageDecoder>();

    // Without a window the extractor keeps its own default, which the window test below takes to
    // be 480000 samples.
    explicit Stages(std::optional<std::int64_t> window = std::nullopt)
        : extractor(std::make_shared<ScriptedFeatureExtractor>(window)) {}

    SonaraConfig config() const {
        auto config = testing::scriptedConfig();
        config.featureExtractor = extractor;
        config.audioEncoder = encoder;
        config.textDecoder = decoder;
        return config;
    }
};

std::vector<float> tone(std::size_t samples) {
    std::vector<float> audio(samples);
    // The offset makes the first sample 0.1 and not 0, so real audio at the start cannot be
    // confused with padding. Values stay between about -0.2 and 0.4.
    for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i)) + 0.1f;
    return audio;
}

TEST(SonaraLanguageDetectionTest, RefusalsAndFailuresComeInOrderWithTheirMessages) {
    using Kind = WhisperError::Kind;
    struct Case {
        const char* name;
        // Runs on an engine that already exists. That is early enough even for the load flags,
        // since the first load happens inside the detection call.
        std::function<void(Stages&, ScriptedSonara&)> arrange;
        std::size_t samples;
        Kind kind;
        std::string message;
    };
    // The first case sets two faults at once, and the error about the model must win over the one
    // about the tokenizer. The others set a single fault each and show which message it leads to.
    const Case cases[] = {
        {"English-only model, no tokenizer either",
         [](Stages& s, ScriptedSonara& e) {
             s.decoder->multilingual = false;
             e.tokenizerOnLoad = false;
         },
         16000, Kind::decodingFailed, "Language detection not supported for this model"},
        {"no tokenizer", [](Stages&, ScriptedSonara& e) { e.tokenizerOnLoad = false; }, 16000,
         Kind::tokenizerUnavailable, "Tokenizer is unavailable"},
        {"decoder inputs cannot be made", [](Stages& s, ScriptedSonara&) { s.decoder->dimensionsKnown = false; }, 16000,
         Kind::prepareDecoderInputsFailed, "Unable to determine kvCacheEmbedDim"},
        {"empty array", [](Stages&, ScriptedSonara&) {}, 0, Kind::transcriptionFailed, "Audio samples are nil"},
        {"mel yields nothing", [](Stages& s, ScriptedSonara&) { s.extractor->yieldsNothing = true; }, 16000,
         Kind::transcriptionFailed, "Mel output is nil"},
        {"encoder yields nothing", [](Stages& s, ScriptedSonara&) { s.encoder->yieldsNothing = true; }, 16000,
         Kind::transcriptionFailed, "Encoder output is nil"},
        {"language step fails", [](Stages& s, ScriptedSonara&) { s.decoder->stepFails = true; }, 16000,
         Kind::decodingFailed, "Language detection failed"},
        {"models fail to load", [](Stages&, ScriptedSonara& e) { e.failLoad = true; }, 16000, Kind::modelsUnavailable,
         "Scripted load failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        const auto engine = Sonara::create<ScriptedSonara>(stages.config());
        c.arrange(stages, *engine);
        try {
            // The tone is built from the case's sample count, so 0 gives the empty array that must
            // be refused.
            engine->detectLangauge(tone(c.samples));
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), c.message);
        }
        // Holds for every case, including the refusals: the load comes before the checks and is
        // not repeated after a failure.
        EXPECT_EQ(engine->loadCalls, 1);
    }
}

TEST(SonaraLanguageDetectionTest, OneWindowFromTheFirstSampleGoesThroughTheStagesAndTheLanguageStep) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> reportedWindow;
        std::size_t samples;
        bool logging;
    };
    // At 16000 samples a second these are 10, 30 and 60 seconds against the default window of
    // 480000 samples. The last case has 3 seconds of audio and a reported window of 2 seconds, so
    // it is cut to 32000 samples.
    const Case cases[] = {
        {"ten seconds are padded", std::nullopt, 160000, false},
        {"exactly one window", std::nullopt, 480000, false},
        {"only the first window counts", std::nullopt, 960000, true},
        {"the window the mel stage reports", 32000, 48000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages(c.reportedWindow);
        const auto engine = Sonara::create<ScriptedSonara>(stages.config());
        // Opened after creation because creating an engine sets the shared log level. The error
        // level is enough for the decoder options to become verbose, which the final check of the
        // loop compares.
        std::optional<testing::LogCapture> capture;
        if (c.logging) capture.emplace(Logging::LogLevel::error);
        const auto audio = tone(c.samples);

        const auto [language, probabilities] = engine->detectLangauge(audio);

        EXPECT_EQ(engine->loadCalls, 1);
        EXPECT_EQ(language, stages.decoder->answer.language);
        EXPECT_EQ(probabilities, stages.decoder->answer.languageProbs);
        const auto window = static_cast<std::size_t>(c.reportedWindow.value_or(480000));
        const auto windows = stages.extractor->windows();
        ASSERT_EQ(windows.size(), 1u);
        // The sizes are asserted before the loop below indexes the window, as a shorter one would
        // be read past its end.
        ASSERT_EQ(windows[0].size(), window);
        for (std::size_t i = 0; i < window; ++i) {
            // With 160000 samples of audio, index 159999 must hold the last real sample and index
            // 160000 the first zero. Equality is exact because samples are passed on without
            // scaling.
            ASSERT_EQ(windows[0][i], i < audio.size() ? audio[i] : 0.0f) << "sample " << i;
        }
        EXPECT_EQ(stages.encoder->calls, 1);
        // Needed before the dereference that follows, since the record is empty if the language
        // step was not reached.
        ASSERT_TRUE(stages.decoder->seen);
        const auto& seen = *stages.decoder->seen;
        const auto& special = testing::sharedWhisperTokenizer()->specialTokens();
        // The prompt holds nothing but the start token: the language has yet to be detected, so no
        // language or task token may come after it.
        EXPECT_EQ(seen.prompt, std::vector<std::int64_t>{special.startOfTranscriptToken});
        EXPECT_EQ(seen.samplerTemperature, 0.0f);
        EXPECT_EQ(seen.samplerEndToken, special.endToken);
        EXPECT_EQ(seen.temperature, 0.0f);
        EXPECT_EQ(seen.verbose, c.logging);
    }
}

// Records the array the file form hands on instead of detecting anything.
class ArrayRecordingSonara : public ScriptedSonara {
public:
    using ScriptedSonara::ScriptedSonara;
    // Empty as long as the array form has not been called, which the missing file test relies on.
    std::optional<std::vector<float>> heard;

    // The file form reaches this override through a virtual call. The made-up language "recorded"
    // then proves that the result came back by this route.
    LanguageDetection detectLangauge(const std::vector<float>& audioArray, std::stop_token) override {
        heard = audioArray;
        return {"recorded", {}};
    }
};

TEST(SonaraLanguageDetectionTest, FilesAreReadForTheirFirstThirtySecondsWithEveryChannelSummed) {
    const auto mono = [](double seconds) {
        parlo::fixtures::Audio audio{16000, 1, tone(static_cast<std::size_t>(seconds * 16000))};
        return audio;
    };
    // Two different tones: the sum matches neither channel.
    parlo::fixtures::Audio stereo{16000, 2, {}};
    std::vector<float> sum;
    // Makes two seconds of audio, 32000 frames, with 440 Hz on the left and 1000 Hz on the right.
    // Samples are interleaved, so frame i sits at 2i and 2i + 1.
    for (int i = 0; i < 32000; ++i) {
        const auto t = static_cast<float>(i) / 16000.0f;
        const float left = 0.4f * std::sin(2 * std::numbers::pi_v<float> * 440 * t);
        const float right = 0.4f * std::sin(2 * std::numbers::pi_v<float> * 1000 * t);
        stereo.interleaved.insert(stereo.interleaved.end(), {left, right});
        sum.push_back(left + right);
    }
    // Both peaks are taken over the whole clip, because the scale below is one factor for all
    // samples. The channel peak is the larger of the two channels.
    float sumPeak = 0, channelPeak = 0;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        sumPeak = std::max(sumPeak, std::abs(sum[i]));
        channelPeak = std::max(
            {channelPeak, std::abs(stereo.interleaved[2 * i]), std::abs(stereo.interleaved[2 * i + 1])});
    }
    // Summing must not make the result louder than the loudest channel. If the sum peaked at 0.8
    // and the channels at 0.4, each sample would be halved.
    for (auto& sample : sum) sample *= channelPeak / sumPeak;

    struct Case {
        const char* name;
        parlo::fixtures::Audio audio;
        std::vector<float> expected;
    };
    const auto twoMinutes = mono(120);
    const auto tenSeconds = mono(10);
    // Two minutes hold 1920000 samples, of which the first 480000, or thirty seconds, are
    // expected. The shorter clips are expected at their own length, because padding does not
    // happen while the file is read.
    const Case cases[] = {
        {"two minutes", twoMinutes, {twoMinutes.interleaved.begin(), twoMinutes.interleaved.begin() + 480000}},
        {"ten seconds", tenSeconds, tenSeconds.interleaved},
        {"stereo", stereo, sum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parlo::testing::TestFolder folder;
        const auto path = folder.file("speech.wav");
        // Float samples are written so that rounding to integers does not add an error of its own
        // to the comparison below.
        parlo::fixtures::writeWav(path, c.audio, parlo::fixtures::WavEncoding::float32);
        auto config = testing::scriptedConfig();
        // Not consulted: language detection always sums the channels.
        config.audioInputConfig = AudioInputConfig{AudioInputConfig::ChannelMode::specificChannel(1)};
        const auto engine = Sonara::create<ArrayRecordingSonara>(config);

        EXPECT_EQ(engine->detectLanguage(path).first, "recorded");
        ASSERT_TRUE(engine->heard);
        ASSERT_EQ(engine->heard->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // A small tolerance replaces exact equality here, since the samples pass through a
            // file and, for stereo, through summing and scaling.
            ASSERT_NEAR((*engine->heard)[i], c.expected[i], 1e-3) << "sample " << i;
        }
    }
}

TEST(SonaraLanguageDetectionTest, AMissingFileIsNamedInTheError) {
    parlo::testing::TestFolder folder;
    const auto path = folder.file("absent.wav");
    const auto engine = Sonara::create<ArrayRecordingSonara>(testing::scriptedConfig());
    try {
        engine->detectLanguage(path);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(error.message(), "Resource path does not exist " + path);
    }
    // The error must come from the file step itself, before any samples are handed to the array
    // form.
    EXPECT_FALSE(engine->heard);
}

// The real stages over the generated tiny model: the answer depends on the first window only, as it
// is after padding.
TEST(SonaraLanguageDetectionTest, TheGeneratedModelSeesOnlyThePaddedFirstWindow) {
    const auto engine = Sonara::create(testing::localConfig());
    const auto tenSeconds = tone(160000);
    auto padded = tenSeconds;
    // Zeros extend the ten seconds to exactly one window, which is what the engine is expected to
    // do by itself with the shorter input.
    padded.resize(480000, 0.0f);
    auto longer = padded;
    // The second half is a constant 0.25 and not silence, so that audio past the window has
    // something to contribute if it were wrongly included.
    longer.resize(960000, 0.25f);

    const auto detected = engine->detectLangauge(tenSeconds);
    EXPECT_TRUE(Constants::languageCodes().contains(detected.first)) << detected.first;
    // The real decoder reports a single entry, for the language it chose. Its value is a log
    // probability and so cannot be above zero.
    ASSERT_EQ(detected.second.size(), 1u);
    EXPECT_EQ(detected.second.begin()->first, detected.first);
    EXPECT_LE(detected.second.begin()->second, 0.0f);
    // Compares the language and the probability exactly, without tolerance: the model must receive
    // identical input in all three calls.
    EXPECT_EQ(engine->detectLangauge(padded), detected);
    EXPECT_EQ(engine->detectLangauge(longer), detected);
}

// A sample that is not a number, or one so large that its window's spectrum overflows, would make the
// model's input NaN; it is heard as silence.
TEST(SonaraLanguageDetectionTest, SamplesThatAreNoSoundAreHeardAsSilence) {
    const auto engine = Sonara::create(testing::localConfig());
    auto damaged = tone(160000);
    damaged[1000] = std::numeric_limits<float>::quiet_NaN();
    // This value is finite, but its square, 1e60, is far beyond the largest float of about 3.4e38.
    // It therefore tests the overflow case, which a plain check for NaN or infinity on the samples
    // would miss.
    damaged[50000] = 1e30f;
    damaged[90000] = std::numeric_limits<float>::infinity();
    // Copied from the damaged audio, so the two inputs differ in just the three samples that are
    // set to zero next.
    auto silenced = damaged;
    silenced[1000] = silenced[50000] = silenced[90000] = 0;
    // NaN is not equal to itself, so this also fails if both calls return a NaN probability, and
    // not just when the two answers differ.
    EXPECT_EQ(engine->detectLangauge(damaged), engine->detectLangauge(silenced));
}

}  // namespace
}  // namespace sonara
