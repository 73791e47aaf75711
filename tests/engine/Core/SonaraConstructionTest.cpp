/*
 * These tests build engines from varied configurations and check what construction leaves behind:
 * model state, stages, tokenizer, log level, thread counts and errors. Creation applies the
 * configuration and then, as it asks, sets up, prewarms and loads models through virtual steps,
 * which a recording subclass logs before passing them on. Later tests drive a built engine through
 * its setters, its state clearing and its release. The log level and logging callback are shared
 * by the whole process, so the order of creating an engine, capturing lines and setting a level
 * matters throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/Text/LogitsFilter.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using ferrox::ModelState;
using testing::localConfig;
using testing::LogCapture;
using testing::MockAudioProcessing;
using testing::StatePair;
using testing::ModelStateRecorder;
using LogLevel = Logging::LogLevel;

// The engine with its engine-only writers opened for tests, and a record of the model steps that
// construction reached through the virtual operations.
class RecordingEngine : public Sonara {
public:
    explicit RecordingEngine(const SonaraConfig& config) : Sonara(config) {}
    using Sonara::setCurrentTimings;

    // Records the call first and then runs the real step, so a recorded engine ends up in the same
    // state as a plain one. Recording before forwarding also keeps the order right when one step
    // calls another.
    void setupModels(const std::optional<std::string>& model, const std::optional<Path>& downloadBase,
                     const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                     const std::optional<std::string>& modelFolder, bool download, const std::string& remoteConfigName,
                     const std::string& endpoint) override {
        calls.push_back("setupModels");
        // Of the eight arguments, the configuration file name and the endpoint are kept, because
        // these are the two that the endpoint test compares.
        setupArguments = {remoteConfigName, endpoint};
        Sonara::setupModels(model, downloadBase, modelRepo, modelToken, modelFolder, download, remoteConfigName,
                            endpoint);
    }
    void prewarmModels() override {
        calls.push_back("prewarmModels");
        Sonara::prewarmModels();
    }
    // The mode goes into the recorded name because prewarming reaches this same method. A
    // configuration with both prewarm and load therefore leaves two distinct entries,
    // "loadModels(prewarm)" and then "loadModels".
    void loadModels(bool prewarmMode) override {
        calls.push_back(prewarmMode ? "loadModels(prewarm)" : "loadModels");
        Sonara::loadModels(prewarmMode);
    }

    // Filled while the engine is being created. This works because the steps run once the whole
    // object exists: a virtual call made inside the base constructor would go to the base version
    // and leave both records empty.
    std::vector<std::string> calls;
    std::vector<std::string> setupArguments;
};

using SonaraConstructionTest = testing::EngineTest;

TEST_F(SonaraConstructionTest, ConfigurationDecidesTheStateTheEngineStartsIn) {
    struct Case {
        const char* name;
        // Each case assigns a whole new configuration from the helper before it sets single
        // fields. In the opposite order the assignment would wipe out those fields.
        std::function<void(SonaraConfig&)> adjust;
        ModelState state;
        bool tokenizer;
        LogLevel logLevel;
    };
    const std::vector<Case> cases{
        {"verbose off silences even a debug level",
         [](SonaraConfig& c) {
             c = localConfig(std::nullopt);
             // Verbose stays off here, so the expected level is none although debug was asked for.
             // The next case turns verbose on, and its error level then survives.
             c.logLevel = LogLevel::debug;
         },
         ModelState::unloaded, false, LogLevel::none},
        {"verbose on keeps the chosen level",
         [](SonaraConfig& c) {
             c = localConfig(std::nullopt);
             c.verbose = true;
             c.logLevel = LogLevel::error;
         },
         ModelState::unloaded, false, LogLevel::error},
        {"a model folder loads when load is left out", [](SonaraConfig& c) { c = localConfig(); }, ModelState::loaded,
         true, LogLevel::none},
        {"load off only sets the folder up",
         [](SonaraConfig& c) {
             c = localConfig();
             // An explicit false overrides the rule that a model folder alone triggers loading.
             // The folder is still recorded on the engine, which the last check of the loop
             // confirms.
             c.load = false;
         },
         ModelState::unloaded, false, LogLevel::none},
        {"prewarm only leaves the models prewarmed without a tokenizer",
         [](SonaraConfig& c) {
             c = localConfig();
             // Prewarming stops short of a full load: the state ends as prewarmed, and no
             // tokenizer is made because that belongs to the loading pass.
             c.prewarm = true;
             c.load = false;
         },
         ModelState::prewarmed, false, LogLevel::none},
        {"prewarm and load end loaded",
         [](SonaraConfig& c) {
             c = localConfig();
             // Load is left unset, so the folder still triggers it after prewarming. The final
             // state is loaded, and prewarmed is passed through on the way.
             c.prewarm = true;
         },
         ModelState::loaded, true, LogLevel::none},
    };
    for (const auto& c : cases) {
        SonaraConfig config;
        c.adjust(config);
        const auto engine = Sonara::create(config);
        EXPECT_EQ(engine->modelState(), c.state) << c.name;
        EXPECT_EQ(engine->tokenizer() != nullptr, c.tokenizer) << c.name;
        // Compares pointers, so the decoder must hold the very same tokenizer as the engine, or
        // both must hold none.
        EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer()) << c.name;
        // The level belongs to the shared logger and not to the engine, so it has to be read
        // before the next iteration creates another engine and sets it again.
        EXPECT_EQ(Logging::shared().logLevel(), c.logLevel) << c.name;
        const auto folder = config.modelFolder ? std::optional<Sonara::Path>(*config.modelFolder) : std::nullopt;
        EXPECT_EQ(engine->modelFolder(), folder) << c.name;
    }
}

TEST_F(SonaraConstructionTest, FieldsTakeTheConfigurationOrTheirDefaults) {
    SonaraConfig defaults = localConfig(std::nullopt);
    // Clears whatever folder the helper supplied. With the download base unset too, the engine has
    // nothing to fall back on and reports no tokenizer folder.
    defaults.tokenizerFolder.reset();
    const auto plain = Sonara::create(defaults);
    EXPECT_EQ(plain->modelVariant(), ModelVariant::tiny);
    EXPECT_EQ(plain->modelState(), ModelState::unloaded);
    EXPECT_EQ(plain->modelCompute().melCompute, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(plain->modelCompute().audioEncoderCompute, defaultAudioEncoderCompute());
    EXPECT_EQ(plain->modelCompute().textDecoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(plain->modelCompute().prefillCompute, MLComputeUnits::cpuOnly);
    EXPECT_EQ(plain->audioInputConfig().channelMode, AudioInputConfig::ChannelMode::sumChannels());
    EXPECT_EQ(plain->tokenizerFolder(), std::nullopt);
    EXPECT_EQ(plain->voiceActivityDetector(), nullptr);
    EXPECT_FALSE(plain->useBackgroundDownloadSession());
    EXPECT_NE(plain->progress(), nullptr);
    // Timings are compared in encoded form, against a default-constructed value, so a field that
    // started with another value would show up if it is part of the encoding.
    EXPECT_EQ(plain->currentTimings().encode(), TranscriptionTimings{}.encode());
    // A stage is exposed through its interface, and the cast gives null for any other
    // implementation. These five checks thus prove which concrete type is created when the
    // configuration supplies none.
    EXPECT_NE(dynamic_cast<AudioProcessor*>(plain->audioProcessor().get()), nullptr);
    EXPECT_NE(dynamic_cast<FeatureExtractor*>(plain->featureExtractor().get()), nullptr);
    EXPECT_NE(dynamic_cast<AudioEncoder*>(plain->audioEncoder().get()), nullptr);
    EXPECT_NE(dynamic_cast<TextDecoder*>(plain->textDecoder().get()), nullptr);
    EXPECT_NE(dynamic_cast<SegmentSeeker*>(plain->segmentSeeker().get()), nullptr);

    // Starts from the defaults, so there is still no model folder and nothing is loaded. That is
    // why paths that do not exist can be used below without construction failing.
    SonaraConfig given = defaults;
    given.downloadBase = "/nonexistent/base";
    given.computeOptions = ModelComputeOptions{MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::cpuOnly,
                                               MLComputeUnits::all};
    given.audioEncoder = std::make_shared<AudioEncoder>();
    given.textDecoder = std::make_shared<TextDecoder>();
    given.segmentSeeker = std::make_shared<SegmentSeeker>();
    given.useBackgroundDownloadSession = true;
    const auto custom = Sonara::create(given);
    EXPECT_EQ(custom->tokenizerFolder(), given.downloadBase) << "the tokenizer folder falls back to the download base";
    EXPECT_EQ(custom->modelCompute(), *given.computeOptions);
    // Pointer equality shows that the engine uses the supplied stage object itself and neither
    // copies nor replaces it.
    EXPECT_EQ(custom->audioEncoder(), given.audioEncoder);
    EXPECT_EQ(custom->textDecoder(), given.textDecoder);
    EXPECT_EQ(custom->segmentSeeker(), given.segmentSeeker);
    EXPECT_TRUE(custom->useBackgroundDownloadSession());

    // The download base is still set at this point, so this shows that an explicit tokenizer
    // folder wins over the fallback.
    given.tokenizerFolder = "/nonexistent/tokenizers";
    EXPECT_EQ(Sonara::create(given)->tokenizerFolder(), given.tokenizerFolder);
}

// The thread counts of every model an engine loaded.
std::vector<std::optional<std::size_t>> modelThreads(const Sonara& engine) {
    const auto decoder = engine.textDecoder();
    const auto prefill = decoder->prefillData();
    // The casts are to references, so a stage that is not backed by a model throws std::bad_cast
    // here. The prefill model is optional and enters the list as null when absent, which the loop
    // below reports.
    const std::vector<MLModel> models{dynamic_cast<const WhisperMLModel&>(*engine.featureExtractor()).model(),
                                      dynamic_cast<const WhisperMLModel&>(*engine.audioEncoder()).model(),
                                      dynamic_cast<const WhisperMLModel&>(*decoder).model(),
                                      prefill ? prefill->model() : nullptr};
    std::vector<std::optional<std::size_t>> threads;
    for (const auto& model : models) {
        EXPECT_NE(model, nullptr);
        // A missing model is skipped after its failed expectation, so nothing null is
        // dereferenced. The result is then shorter than four entries and the caller's comparison
        // fails as well.
        if (model) threads.push_back(model->threads());
    }
    return threads;
}

// The thread count goes to the engine's own models, so engines built later with other counts leave it.
TEST_F(SonaraConstructionTest, AThreadCountInTheComputeOptionsReachesEveryModelTheEngineLoads) {
    // An absent count stays absent, and positive counts pass through unchanged. Anything below one
    // is raised to one, so both 0 and -2 give 1.
    const struct {
        std::optional<int> given;
        std::optional<std::size_t> threads;
    } cases[] = {{std::nullopt, std::nullopt}, {1, 1}, {3, 3}, {0, 1}, {-2, 1}};
    // All engines are kept alive and are checked after the last one is built. If they shared a
    // model, the final count would show up in the earlier engines, which checking inside the first
    // loop would miss.
    std::vector<std::shared_ptr<Sonara>> engines;
    for (const auto& c : cases) {
        SonaraConfig config = localConfig();
        ModelComputeOptions options;
        options.threads = c.given;
        config.computeOptions = options;
        engines.push_back(Sonara::create(config));
    }
    for (std::size_t e = 0; e < engines.size(); ++e) {
        SCOPED_TRACE("threads " + (cases[e].given ? std::to_string(*cases[e].given) : std::string("none")));
        // Expects four equal entries, for the mel, encoder, decoder and prefill models. For a
        // given count of -2 that is 1, 1, 1, 1.
        EXPECT_EQ(modelThreads(*engines[e]), std::vector<std::optional<std::size_t>>(4, cases[e].threads));
    }
}

TEST_F(SonaraConstructionTest, ConfiguredLogitsFiltersReachTheDecoderInUse) {
    const std::vector<std::shared_ptr<const LogitsFiltering>> filters{
        std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{1, 2})};
    struct Case {
        const char* name;
        std::shared_ptr<TextDecoding> decoder;
    };
    // A null decoder makes the engine create its own. Filters must arrive in that one as well as
    // in a decoder handed in from outside.
    const std::vector<Case> cases{{"default decoder", nullptr},
                                  {"replacement decoder", std::make_shared<TextDecoder>()}};
    for (const auto& c : cases) {
        SonaraConfig config = localConfig(std::nullopt);
        config.textDecoder = c.decoder;
        config.logitsFilters = filters;
        const auto engine = Sonara::create(config);
        if (c.decoder) {
            EXPECT_EQ(engine->textDecoder(), c.decoder) << c.name;
        }
        const auto set = engine->textDecoder()->logitsFilters();
        // Stops the test before the optional is dereferenced. The comparison after it is by
        // pointer, so the decoder must hold the same filter objects.
        ASSERT_TRUE(set.has_value()) << c.name;
        EXPECT_EQ(*set, filters) << c.name;
    }
}

TEST_F(SonaraConstructionTest, SubclassStepsRunDuringConstruction) {
    struct Case {
        const char* name;
        std::optional<std::string> endpoint;
        std::string expectedEndpoint;
    };
    const std::vector<Case> cases{
        {"default endpoint", std::nullopt, std::string(Constants::defaultRemoteEndpoint())},
        {"configured endpoint", "http://127.0.0.1:9", "http://127.0.0.1:9"},
    };
    for (const auto& c : cases) {
        SonaraConfig config = localConfig();
        // Together with the model folder this asks for both passes, so each of the recorded steps
        // has a reason to run.
        config.prewarm = true;
        config.modelEndpoint = c.endpoint;
        const auto engine = Sonara::create<RecordingEngine>(config);
        // The third entry comes from inside the second: the prewarm step itself calls the virtual
        // load with its prewarm flag set. The plain load follows as a separate pass.
        EXPECT_EQ(engine->calls,
                  (std::vector<std::string>{"setupModels", "prewarmModels", "loadModels(prewarm)", "loadModels"}))
            << c.name;
        EXPECT_EQ(engine->setupArguments, (std::vector<std::string>{"config.json", c.expectedEndpoint})) << c.name;
        EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.name;
    }
}

TEST_F(SonaraConstructionTest, ConstructionWritesItsStepsAtInfoLevel) {
    // Has to exist before the engine does, since the lines under test are written during
    // construction.
    LogCapture capture;
    SonaraConfig config = localConfig();
    config.prewarm = true;
    config.verbose = true;
    config.logLevel = LogLevel::info;
    const auto engine = Sonara::create(config);
    const auto lines = capture.lines();
    // Guards the indexed reads below, which would run past the end of a shorter list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Prewarming models...");
    EXPECT_EQ(lines[1], "Loading models...");
    // The end of this message is not fixed, so the line is looked up by its known beginning and
    // then required to be the last one written. If it is missing, at(0) throws and the test fails.
    EXPECT_EQ(lines.back(), capture.lines("Loaded models for whisper size: base in ").at(0));
    EXPECT_TRUE(capture.lines("Loading models from").empty()) << "debug lines stay below an info threshold";
}

TEST_F(SonaraConstructionTest, ConstructionFailsWithTheFirstStepsError) {
    const std::string missing = "/nonexistent/models";
    struct Case {
        const char* name;
        SonaraConfig config;
        std::string message;
    };
    SonaraConfig loadWithoutFolder = localConfig(std::nullopt);
    // Asks for loading explicitly, because without a folder the default would be to load nothing
    // and construction would succeed.
    loadWithoutFolder.load = true;
    SonaraConfig absentFolder = localConfig(missing);
    // The second case leaves load unset, so the folder's presence alone starts the load. Its
    // message names the mel model, the first file found missing.
    const std::vector<Case> cases{
        {"load asked without a folder", loadWithoutFolder, "Model folder is not set."},
        {"a folder that does not exist", absentFolder,
         "Model file not found at " + (Sonara::Path(missing) / "MelSpectrogram.mlmodelc").string()},
    };
    for (const auto& c : cases) {
        try {
            Sonara::create(c.config);
            ADD_FAILURE() << c.name << ": construction succeeded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

TEST_F(SonaraConstructionTest, EveryStateAssignmentIsReportedEvenWhenUnchanged) {
    const auto engine = Sonara::create(localConfig(std::nullopt));
    ModelStateRecorder recorder;
    // Attached after creation, so state changes made during construction are not in the record and
    // the list starts with the first assignment below.
    recorder.attach(*engine);
    // The engine is already unloaded, so this assignment changes nothing, yet it must still yield
    // a report whose old and new states are equal.
    engine->setModelState(ModelState::unloaded);
    engine->setModelState(ModelState::loading);
    EXPECT_EQ(recorder.reports, (std::vector<StatePair>{{ModelState::unloaded, ModelState::unloaded},
                                                        {ModelState::unloaded, ModelState::loading}}));
    EXPECT_EQ(engine->modelState(), ModelState::loading);
}

TEST_F(SonaraConstructionTest, TheTokenizerIsMirroredIntoTheDecoder) {
    const auto engine = Sonara::create(localConfig(std::nullopt));
    const auto tokenizer = testing::makeTokenizer("whisper-tiny");
    // Runs with a real tokenizer first and null second, so the second pass proves that clearing
    // the engine's tokenizer also clears the decoder's.
    for (const auto& value : {tokenizer, std::shared_ptr<const WhisperTokenizer>()}) {
        engine->setTokenizer(value);
        EXPECT_EQ(engine->tokenizer(), value);
        EXPECT_EQ(engine->textDecoder()->tokenizer(), value);
    }
}

TEST_F(SonaraConstructionTest, ClearStateStopsCaptureAndResetsTheTimings) {
    // NiceMock keeps calls without an expectation quiet. The test holds its own reference, so the
    // mock outlives the engine and can still be verified after the release.
    auto processor = std::make_shared<::testing::NiceMock<MockAudioProcessing>>();
    SonaraConfig config = localConfig(std::nullopt);
    config.audioProcessor = processor;
    auto engine = Sonara::create<RecordingEngine>(config);
    // Nonzero timings are needed here, as otherwise the later comparison with default timings
    // would pass even if nothing were reset.
    engine->setCurrentTimings(TranscriptionTimings{.inputAudioSeconds = 12, .decoderLoadTime = 3});
    const auto state = engine->modelState();

    // Set before the call it counts. Verifying afterwards also removes the expectation, so the
    // stop on release is counted separately and not added to this one.
    EXPECT_CALL(*processor, stopRecording()).Times(1);
    engine->clearState();
    ::testing::Mock::VerifyAndClearExpectations(processor.get());
    EXPECT_EQ(engine->currentTimings().encode(), TranscriptionTimings{}.encode());
    EXPECT_EQ(engine->modelState(), state);

    // Releasing the engine stops capture once more.
    EXPECT_CALL(*processor, stopRecording()).Times(1);
    // This is the last reference to the engine, so its destructor runs here, before the
    // verification that follows.
    engine.reset();
    ::testing::Mock::VerifyAndClearExpectations(processor.get());
}

TEST_F(SonaraConstructionTest, LoggingCallbackTakesEveryEngineLineUntilRemoved) {
    LogCapture capture(LogLevel::info);
    const auto engine = Sonara::create(localConfig(std::nullopt));
    // Must follow creation, which with verbose off sets the shared level to none and would silence
    // the messages below.
    Logging::shared().setLogLevel(LogLevel::info);
    std::vector<std::string> received;
    engine->loggingCallback([&](const std::string& line) { received.push_back(line); });
    Logging::info("to the callback");
    Logging::debug("below the threshold");
    // The callback refers to a local vector, so it has to be removed before that vector goes away.
    // The next message must no longer reach it.
    engine->loggingCallback(nullptr);
    Logging::info("to the system log");
    EXPECT_EQ(received, std::vector<std::string>{"to the callback"});
    // The capture opened first receives none of the three messages: the engine's callback takes
    // its place, and removing that callback does not bring the capture back.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(Logging::shared().loggingCallback());
}

}  // namespace
}  // namespace sonara
