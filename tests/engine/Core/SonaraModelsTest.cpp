/*
 * Drives an engine through loading, prewarming and unloading its models, and checks which files
 * are taken, which combinations are refused, and what states, timings and log lines each step
 * leaves. Most tests link generated models into a scratch folder, create an engine without loading
 * it, set a tokenizer by hand, and then call loadModels() or prewarmModels(). Refusals arrive as
 * WhisperError with a message that names the models or the folder at fault. The scratch folders
 * hold the link targets or the links themselves, so they are declared before the engine that reads
 * them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Sonara.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using ferrox::ModelState;
using parlo::testing::TestFolder;
using testing::generatedModelFolder;
using testing::localConfig;
using testing::LogCapture;
using testing::StatePair;
using testing::ModelStateRecorder;
using Lines = std::vector<std::string>;

// These names serve three ends: with ".mlmodelc" added they are the folder entries, they select
// the generated model to link, and they are the kinds quoted in error messages. They are C
// strings, so a comparison has to turn one side into std::string to compare text and not pointers.
constexpr const char* mel = "MelSpectrogram";
constexpr const char* encoder = "AudioEncoder";
constexpr const char* decoder = "TextDecoder";
constexpr const char* prefill = "TextDecoderContextPrefill";

// Formats a time as the log lines do, with two decimals: 1.5 gives "1.50". Expected lines can then
// be built from the measured timings.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The generated encoder in package form, made once.
const fs::path& packagedEncoder() {
    // A static of its own, so the files stay on disk for as long as the path returned below is in
    // use. It must be declared before the path, whose initializer writes into it.
    static const TestFolder folder;
    static const fs::path path = [] {
        const auto& model = parlo::testing::whisperTestModels().front();
        tools::ml::TestModelOptions options;
        // Seed and dimensions are those of the first generated set, so the packaged encoder fits
        // the compiled mel spectrogram and decoder it is combined with. The prefill is switched
        // off because just the encoder's path is kept.
        options.seed = model.seed;
        options.form = tools::ml::Form::package;
        options.contextPrefill = false;
        return tools::ml::writeWhisperTestModels(folder.path(), model.dimensions, options).audioEncoder;
    }();
    return path;
}

// A model folder holding links to some of the generated compiled models.
class ModelFolder {
public:
    explicit ModelFolder(const std::vector<std::string>& models) {
        for (const auto& name : models) add(name);
    }
    void add(const std::string& name) {
        const std::string entry = name + ".mlmodelc";
        // Links instead of copies let each test pick any subset of the models cheaply. The targets
        // are shared with other tests, so nothing may be written through a link.
        fs::create_directory_symlink(generatedModelFolder() / entry, folder_ / entry);
    }
    void addPackagedEncoder() {
        // .../AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel: link the package folder.
        const fs::path package = packagedEncoder().parent_path().parent_path().parent_path();
        fs::create_directory_symlink(package, folder_ / "AudioEncoder.mlpackage");
    }
    // A compiled or packaged encoder no runtime can read.
    void addBrokenEncoder(bool compiled) {
        // The entry exists under the right name and passes the search for files; it fails only
        // once its content is read. That separates a broken model from a missing one.
        if (compiled) {
            folder_.write("AudioEncoder.mlmodelc/model.json", "not a model");
        } else {
            folder_.write("AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel", "not a model");
        }
    }
    const fs::path& path() const { return folder_.path(); }

private:
    // Holds the links, so a ModelFolder must stay alive until the last load that reads from it.
    TestFolder folder_;
};

std::shared_ptr<const WhisperTokenizer> sharedTokenizer() {
    // One tokenizer is built on first use and shared between engines, which get it as a pointer to
    // const.
    static const auto tokenizer = testing::makeTokenizer("whisper-tiny");
    return tokenizer;
}

// An engine over a folder, not loaded, whose tokenizer is already set, so a load skips tokenizer
// loading.
std::shared_ptr<Sonara> engineWithTokenizer(const fs::path& folder) {
    SonaraConfig config = localConfig(folder);
    // With loading left on, create() would load the models at once, before the tokenizer below is
    // set, and the tokenizer step would no longer be skipped.
    config.load = false;
    auto engine = Sonara::create(config);
    engine->setTokenizer(sharedTokenizer());
    return engine;
}

bool stagesHoldModels(const Sonara& engine) {
    // The casts give null for a stage that is not a WhisperMLModel, and the return line does not
    // test for that. Use this only on engines with their three model-holding stages; the optional
    // prefill is not looked at.
    const auto* extractor = dynamic_cast<const WhisperMLModel*>(engine.featureExtractor().get());
    const auto* audio = dynamic_cast<const WhisperMLModel*>(engine.audioEncoder().get());
    const auto* text = dynamic_cast<const WhisperMLModel*>(engine.textDecoder().get());
    return extractor->model() && audio->model() && text->model();
}

// Not the opposite of stagesHoldModels(): a single loaded stage makes this true. Tests use it to
// show that nothing was loaded or that everything was released. The same condition on the stage
// types applies.
bool anyStageHoldsAModel(const Sonara& engine) {
    const auto* extractor = dynamic_cast<const WhisperMLModel*>(engine.featureExtractor().get());
    const auto* audio = dynamic_cast<const WhisperMLModel*>(engine.audioEncoder().get());
    const auto* text = dynamic_cast<const WhisperMLModel*>(engine.textDecoder().get());
    return extractor->model() || audio->model() || text->model();
}

using SonaraModelsTest = testing::EngineTest;

TEST_F(SonaraModelsTest, AMissingRequiredModelFailsTheLoadNamingItsCompiledPath) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::string missing;
    };
    // The cases fix the order of the search: mel spectrogram, then encoder, then decoder. With
    // several models missing, the message names the first in that order. The prefill is never the
    // missing one here because a load does without it.
    const std::vector<Case> cases{
        {"empty folder", {}, mel},
        {"encoder and decoder missing: the encoder is tested first", {mel}, encoder},
        {"encoder missing", {mel, decoder, prefill}, encoder},
        {"decoder missing", {mel, encoder, prefill}, decoder},
    };
    for (const auto& c : cases) {
        const ModelFolder folder(c.present);
        const auto engine = engineWithTokenizer(folder.path());
        ModelStateRecorder recorder;
        recorder.attach(*engine);
        try {
            engine->loadModels();
            ADD_FAILURE() << c.name << ": the load succeeded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable) << c.name;
            EXPECT_EQ(error.message(),
                      "Model file not found at " + (folder.path() / (c.missing + ".mlmodelc")).string())
                << c.name;
        }
        // A failed load does not fall back to unloaded. The recorder confirms it: the step into
        // loading is the single report.
        EXPECT_EQ(engine->modelState(), ModelState::loading) << c.name;
        EXPECT_EQ(recorder.reports, (std::vector<StatePair>{{ModelState::unloaded, ModelState::loading}})) << c.name;
        EXPECT_FALSE(anyStageHoldsAModel(*engine)) << c.name << ": nothing loads before every file is found";
    }
}

TEST_F(SonaraModelsTest, ModelsWhoseSharedDimensionsDisagreeAreRefusedAtTheLoad) {
    // Models of a generated set with one dimension changed, each taken into an otherwise matching folder.
    const auto modelsWith = [](void (*change)(tools::ml::WhisperDimensions&), bool withPrefill,
                               const TestFolder& folder) {
        // A copy of the first generated set's dimensions, so the change made by a case touches
        // nothing shared.
        auto dimensions = parlo::testing::whisperTestModels().front().dimensions;
        change(dimensions);
        tools::ml::TestModelOptions options;
        options.contextPrefill = withPrefill;
        return tools::ml::writeWhisperTestModels(folder.path(), dimensions, options);
    };
    struct Case {
        const char* name;
        void (*change)(tools::ml::WhisperDimensions&);
        const char* replaced;  // the model taken from the changed set
        const char* message;
    };
    // The unchanged models have 1500 encoder frames, 80 mel bands, 2 decoder layers and a width of
    // 64. The prefill fills 3 positions, so a decoder context of 3 leaves 3 - 3 = 0 to decode. A
    // vocabulary of 51864 covers ids 0 to 51863, one short of the tokenizer's last id 51864. Each
    // message gives both numbers and both models.
    const Case cases[] = {
        // One number in the decoder's description once made the first window ask for gigabytes.
        {"decoder expecting more encoder frames", [](auto& d) { d.nAudioCtx = 3000; }, decoder,
         "The models do not fit together: the number of encoder frames is 1500 in the audio encoder and 3000 in "
         "the text decoder"},
        {"mel spectrogram of other bands", [](auto& d) { d.nMels = 128; }, mel,
         "The models do not fit together: the number of mel bands is 128 in the mel spectrogram and 80 in the audio "
         "encoder"},
        // A prefill made for another decoder once loaded, and then every window failed copying its cache.
        {"prefill of more layers", [](auto& d) { d.nTextLayer = 4; }, prefill,
         "The models do not fit together: the number of layers is 4 in the text decoder prefill and 2 in the text "
         "decoder"},
        {"prefill of another width", [](auto& d) { d.nAudioState = d.nTextState = 128; }, prefill,
         "The models do not fit together: the width is 128 in the text decoder prefill and 64 in the text decoder"},
        {"decoder context the prefill fills", [](auto& d) { d.nTextCtx = 3; }, decoder,
         "The models do not fit together: the text decoder prefill fills 3 positions and leaves none of the text "
         "decoder's 3 to decode"},
        // Every window once failed on its first prompt token, reported as a fault of the audio.
        {"decoder vocabulary without the tokenizer's last id", [](auto& d) { d.nVocab = 51864; }, decoder,
         "The models do not fit together: the text decoder's vocabulary has 51864 tokens and the tokenizer's ids go "
         "up to 51864"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder built below links into this one, so it has to exist until the load has run.
        const TestFolder changed;
        // The prefill is generated only for the cases that take it from the changed set; in the
        // others its path is not used.
        const auto paths = modelsWith(c.change, std::string(c.replaced) == prefill, changed);
        // The encoder has no entry because no case replaces it; a new case that did would make
        // at() throw until its path is added here.
        const std::map<std::string, fs::path> changedModels{{mel, paths.melSpectrogram},
                                                            {decoder, paths.textDecoder},
                                                            {prefill, paths.textDecoderContextPrefill}};
        ModelFolder folder({});
        // Exactly one of the four entries comes from the changed set and the other three from the
        // shared one, so the message can be due only to the dimension under test.
        for (const char* name : {mel, encoder, decoder, prefill}) {
            if (std::string(name) == c.replaced) {
                fs::create_directory_symlink(changedModels.at(name), folder.path() / (std::string(name) + ".mlmodelc"));
            } else {
                folder.add(name);
            }
        }
        const auto engine = engineWithTokenizer(folder.path());
        try {
            engine->loadModels();
            ADD_FAILURE() << "the load succeeded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(error.message(), c.message);
        }
        // Only loaded is ruled out; which state a refused load stays in is fixed by other tests.
        EXPECT_NE(engine->modelState(), ModelState::loaded);
    }
}

// A folder whose stage folders hold each other's models: the load names the folder in the wrong place, rather than
// failing later on what the wrong model lacks (a decoder without a vocabulary size read as a missing tokenizer).
TEST_F(SonaraModelsTest, AStageFolderHoldingAnotherStagesModelIsRefusedNamingIt) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> swapped;  // stage folder -> the generated model linked there
        std::string misplaced;
        const char* kind;
    };
    // When two folders are swapped both are wrong, but one is reported: the decoder in the first
    // case, the mel spectrogram in the third. In the second the decoder's own folder is right and
    // its model also lies in the prefill's place, so the prefill folder is named.
    const Case cases[] = {
        {"decoder and prefill swapped", {{decoder, prefill}, {prefill, decoder}}, decoder, prefill},
        {"the decoder in the prefill's place too", {{prefill, decoder}}, prefill, decoder},
        {"mel spectrogram and encoder swapped", {{mel, encoder}, {encoder, mel}}, mel, encoder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFolder folder({});
        for (const std::string name : {mel, encoder, decoder, prefill}) {
            // A folder without an entry in the map gets its own model; the others get the model
            // the map names, under the folder's unchanged name.
            const auto found = c.swapped.find(name);
            const std::string linked = (found == c.swapped.end() ? name : found->second) + ".mlmodelc";
            fs::create_directory_symlink(generatedModelFolder() / linked, folder.path() / (name + ".mlmodelc"));
        }
        // No tokenizer is set on this engine, unlike in engineWithTokenizer(). The misplaced model
        // has to be noticed before the tokenizer step, or that step would raise a different error.
        SonaraConfig config = localConfig(folder.path());
        config.load = false;
        const auto engine = Sonara::create(config);
        try {
            engine->loadModels();
            ADD_FAILURE() << "the load succeeded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(error.message(), (folder.path() / (c.misplaced + ".mlmodelc")).string() +
                                           " holds a model of kind " + c.kind + ", not " + c.misplaced);
        } catch (const std::exception& error) {
            // An error of another type is recorded with its text and the loop goes on, instead of
            // ending the test at the first such case.
            ADD_FAILURE() << error.what();
        }
        EXPECT_NE(engine->modelState(), ModelState::loaded);
    }
}

// The English-only special ids lie one below the multilingual ones, inside the decoder's logits: such a tokenizer
// once decoded garbage without an error.
TEST_F(SonaraModelsTest, ATokenizerOfAnotherVocabularyLayoutIsRefusedNamingBoth) {
    struct Case {
        const char* tokenizer;
        std::string message;  // empty: it loads
    };
    // The English tokenizer has 51864 tokens, so its ids fit into a vocabulary of 51865, and only
    // the position of <|endoftext|> gives it away: 50256 against 50257. The large-v3 ids reach
    // 51865, one past the last valid index 51864, so the range check refuses that tokenizer and
    // its message is the one expected.
    const Case cases[] = {
        {"whisper-tiny", ""},
        {"whisper-tiny.en",
         "The tokenizer does not fit the text decoder: the tokenizer (51864 tokens) has <|endoftext|> at 50256, the "
         "text decoder's vocabulary of 51865 tokens has it at 50257"},
        {"whisper-large-v3",
         "The models do not fit together: the text decoder's vocabulary has 51865 tokens and the tokenizer's ids go "
         "up to 51865"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokenizer);
        SonaraConfig config = localConfig();
        config.load = false;
        const auto engine = Sonara::create(config);
        engine->setTokenizer(testing::makeTokenizer(c.tokenizer));
        try {
            engine->loadModels();
            // Reached only when the load succeeded. A case that should have been refused has a
            // message, so this comparison fails for it.
            EXPECT_EQ(c.message, "");
            EXPECT_EQ(engine->modelState(), ModelState::loaded);
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_NE(engine->modelState(), ModelState::loaded);
        }
    }
}

TEST_F(SonaraModelsTest, TheCompiledEncoderIsPreferredToThePackage) {
    enum class Entry { absent, valid, broken };
    struct Case {
        const char* name;
        Entry compiled;
        Entry package;
        bool loads;
    };
    // The package is used when no compiled encoder exists, not when the compiled one cannot be
    // read. The last case shows it: a valid package lies beside a broken compiled encoder and the
    // load still fails.
    const std::vector<Case> cases{
        {"package only", Entry::absent, Entry::valid, true},
        {"valid compiled beside a broken package", Entry::valid, Entry::broken, true},
        {"broken compiled beside a valid package", Entry::broken, Entry::valid, false},
    };
    for (const auto& c : cases) {
        // Mel spectrogram and decoder are present and valid in each case, so the outcome depends
        // on the two encoder entries alone. The prefill is left out.
        ModelFolder folder({mel, decoder});
        if (c.compiled == Entry::valid) folder.add(encoder);
        if (c.compiled == Entry::broken) folder.addBrokenEncoder(true);
        if (c.package == Entry::valid) folder.addPackagedEncoder();
        if (c.package == Entry::broken) folder.addBrokenEncoder(false);
        const auto engine = engineWithTokenizer(folder.path());
        if (c.loads) {
            EXPECT_NO_THROW(engine->loadModels()) << c.name;
            EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.name;
            EXPECT_TRUE(stagesHoldModels(*engine)) << c.name;
        } else {
            // Accepts any exception, as reading the broken model need not fail with a
            // WhisperError.
            EXPECT_ANY_THROW(engine->loadModels()) << c.name;
            EXPECT_EQ(engine->modelState(), ModelState::loading) << c.name;
        }
    }
}

TEST_F(SonaraModelsTest, ThePrefillModelIsOptional) {
    struct Case {
        const char* name;
        bool withPrefill;
    };
    for (const auto& c : {Case{"without prefill", false}, Case{"with prefill", true}}) {
        ModelFolder folder({mel, encoder, decoder});
        if (c.withPrefill) folder.add(prefill);
        const auto engine = engineWithTokenizer(folder.path());
        // An empty holder is set in advance so that afterwards its identity tells whether the load
        // replaced it or left it alone.
        const auto before = std::make_shared<TextDecoderContextPrefill>();
        engine->textDecoder()->setPrefillData(before);
        engine->loadModels();
        EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.name;
        const auto after = engine->textDecoder()->prefillData();
        if (c.withPrefill) {
            // An assertion that ends the test, because the pointer is used two lines further down.
            ASSERT_NE(after, nullptr) << c.name;
            EXPECT_NE(after, before) << c.name << ": a new holder is made for the load";
            EXPECT_NE(after->model(), nullptr) << c.name;
        } else {
            EXPECT_EQ(after, before) << c.name << ": the holder is left as it was";
            EXPECT_EQ(before->model(), nullptr) << c.name;
        }
    }
}

TEST_F(SonaraModelsTest, PrewarmThenLoadReportsEachStepAndAddsThePrewarmTime) {
    const auto engine = engineWithTokenizer(generatedModelFolder());
    ModelStateRecorder recorder;
    recorder.attach(*engine);

    engine->prewarmModels();
    EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
    EXPECT_FALSE(anyStageHoldsAModel(*engine)) << "prewarming releases every model it loads";
    // A copy, so these numbers stay as they were after prewarming and can be compared with those
    // after the load.
    const auto prewarmed = engine->currentTimings();
    EXPECT_GT(prewarmed.decoderSpecializationTime, 0);
    EXPECT_GT(prewarmed.encoderSpecializationTime, 0);
    // The prewarm time spans the whole pass, including the two specializations, so it is at least
    // their sum. The load times are still zero, as prewarming is booked in fields of its own.
    EXPECT_GE(prewarmed.prewarmLoadTime, prewarmed.decoderSpecializationTime + prewarmed.encoderSpecializationTime);
    EXPECT_EQ(prewarmed.decoderLoadTime, 0);
    EXPECT_EQ(prewarmed.modelLoading, 0);

    engine->loadModels();
    // The recorder was attached before prewarming, so the list covers both calls and shows the
    // load starting from prewarmed, without a return to unloaded.
    EXPECT_EQ(recorder.reports, (std::vector<StatePair>{{ModelState::unloaded, ModelState::prewarming},
                                                        {ModelState::prewarming, ModelState::prewarmed},
                                                        {ModelState::prewarmed, ModelState::loading},
                                                        {ModelState::loading, ModelState::loaded}}));
    EXPECT_TRUE(stagesHoldModels(*engine));
    const auto loaded = engine->currentTimings();
    // The load keeps the prewarm numbers rather than resetting them, and its total includes them:
    // modelLoading is at least the prewarm time plus the decoder and encoder load times.
    EXPECT_EQ(loaded.prewarmLoadTime, prewarmed.prewarmLoadTime);
    EXPECT_EQ(loaded.decoderSpecializationTime, prewarmed.decoderSpecializationTime);
    EXPECT_GT(loaded.decoderLoadTime, 0);
    EXPECT_GT(loaded.encoderLoadTime, 0);
    EXPECT_GE(loaded.modelLoading, loaded.prewarmLoadTime + loaded.decoderLoadTime + loaded.encoderLoadTime);
}

TEST_F(SonaraModelsTest, LoadingWritesItsStepsInOrderWithTheMeasuredTimes) {
    const auto engine = engineWithTokenizer(generatedModelFolder());
    const std::string folder = generatedModelFolder().string();
    // Prewarming comes first on the same engine, then the real load. The argument chooses the
    // mode, so loadModels(true) stands for the prewarm pass.
    for (const bool prewarm : {true, false}) {
        LogCapture capture;
        engine->loadModels(prewarm);
        const auto timings = engine->currentTimings();
        // The same log line carries the specialization time when prewarming and the load time
        // otherwise, so the expected text takes its number from the field that belongs to the
        // mode.
        const double decoderTime = prewarm ? timings.decoderSpecializationTime : timings.decoderLoadTime;
        const double encoderTime = prewarm ? timings.encoderSpecializationTime : timings.encoderLoadTime;
        // The order is part of the check: feature extractor, prefill, decoder, encoder. The two
        // that are timed are the decoder and the encoder.
        Lines expected{"Loading models from " + folder + " with prewarmMode: " + (prewarm ? "true" : "false"),
                       "Loading feature extractor",
                       "Loaded feature extractor",
                       "Loading text decoder prefill data",
                       "Loaded text decoder prefill data",
                       "Loading text decoder",
                       "Loaded text decoder in " + seconds(decoderTime) + "s",
                       "Loading audio encoder",
                       "Loaded audio encoder in " + seconds(encoderTime) + "s"};
        // A prewarm pass ends after the encoder. It does not reach the tokenizer step and prints
        // no total.
        if (!prewarm) {
            // The tokenizer was set by hand, so the variant is still the initial one.
            expected.push_back("Tokenizer already exists on Sonara, skipping load");
            expected.push_back("Loaded models for whisper size: tiny in " + seconds(timings.modelLoading) + "s");
        }
        EXPECT_EQ(capture.lines(), expected) << (prewarm ? "prewarm" : "load");
    }
}

TEST_F(SonaraModelsTest, UnloadingReportsBothStatesEveryTimeAndAReloadKeepsTheTokenizer) {
    // Loading is left on here, so create() returns a loaded engine that has loaded its own
    // tokenizer, whose load time can be followed across the reload.
    SonaraConfig config = localConfig();
    const auto engine = Sonara::create(config);
    ASSERT_EQ(engine->modelState(), ModelState::loaded);
    const auto tokenizer = engine->tokenizer();
    ASSERT_NE(tokenizer, nullptr);
    // Kept to show later that the tokenizer was not loaded again: a second load would measure a
    // new time.
    const auto tokenizerTime = engine->currentTimings().tokenizerLoadTime;
    ModelStateRecorder recorder;
    recorder.attach(*engine);

    LogCapture capture(Logging::LogLevel::info);
    engine->unloadModels();
    // The second call finds nothing to release and still passes through unloading to unloaded,
    // with both reports and the log line repeated.
    engine->unloadModels();
    EXPECT_EQ(recorder.reports, (std::vector<StatePair>{{ModelState::loaded, ModelState::unloading},
                                                        {ModelState::unloading, ModelState::unloaded},
                                                        {ModelState::unloaded, ModelState::unloading},
                                                        {ModelState::unloading, ModelState::unloaded}}));
    EXPECT_EQ(capture.lines(), (Lines{"Unloaded all models", "Unloaded all models"}));
    EXPECT_FALSE(anyStageHoldsAModel(*engine));
    EXPECT_EQ(engine->textDecoder()->prefillData(), nullptr) << "the decoder's unload drops its prefill model";
    // Unloading releases the models but keeps the tokenizer and the model folder, which lets
    // loadModels() below run again without arguments.
    EXPECT_EQ(engine->tokenizer(), tokenizer);
    EXPECT_EQ(engine->modelFolder(), config.modelFolder);

    capture.clear();
    // The capture starts at info, where unloading is expected to write one line per call, and goes
    // to debug for the reload, whose tokenizer lines are checked below.
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    engine->loadModels();
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    EXPECT_TRUE(stagesHoldModels(*engine));
    EXPECT_EQ(engine->tokenizer(), tokenizer);
    // The decoder holds the tokenizer as well, and after the reload it must be the same object the
    // engine has.
    EXPECT_EQ(engine->textDecoder()->tokenizer(), tokenizer);
    EXPECT_EQ(engine->currentTimings().tokenizerLoadTime, tokenizerTime);
    EXPECT_TRUE(capture.lines("Loading tokenizer for").empty());
    EXPECT_EQ(capture.lines("Tokenizer already exists on Sonara, skipping load").size(), 1u);
}

TEST_F(SonaraModelsTest, AFailedLoadStaysLoadingAndTheNextLoadTriesAgain) {
    ModelFolder folder({mel, decoder});
    const auto engine = engineWithTokenizer(folder.path());
    // The encoder is missing, so this attempt fails in the search for files, before any model is
    // loaded.
    EXPECT_THROW(engine->loadModels(), WhisperError);
    EXPECT_EQ(engine->modelState(), ModelState::loading);

    folder.add(encoder);
    // The same engine loads from the loading state without an unload in between, and it searches
    // the folder anew, so the encoder added since is found.
    engine->loadModels();
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    EXPECT_TRUE(stagesHoldModels(*engine));
}

TEST_F(SonaraModelsTest, ReplacementStagesWithoutModelsAreSkipped) {
    // An encoder that is no model holder: the load passes it by, and the tokenizer step then lacks
    // the encoder width.
    struct WidthlessEncoder : AudioEncoding {
        // Without a width from the encoder, the tokenizer step cannot go on; this is the value the
        // test depends on.
        std::optional<std::int64_t> embedSize() const override { return std::nullopt; }
        std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType&,
                                                             std::stop_token) override {
            return std::nullopt;
        }
    };
    // No tokenizer is set by hand. With one set, the load would skip the tokenizer step and the
    // missing width would go unnoticed.
    SonaraConfig config = localConfig();
    config.load = false;
    config.audioEncoder = std::make_shared<WidthlessEncoder>();
    const auto engine = Sonara::create(config);
    try {
        engine->loadModels();
        ADD_FAILURE() << "the load succeeded without an encoder width";
    } catch (const WhisperError& error) {
        // The replaced encoder causes no model error, since the load passes over a stage that
        // holds no model. The failure appears a step later and is reported as a missing tokenizer.
        EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
        EXPECT_EQ(error.message(), "Tokenizer is unavailable");
    }
    EXPECT_EQ(engine->modelState(), ModelState::loading);
    // The decoder was loaded before the tokenizer step failed and keeps its model afterwards. The
    // helpers above cannot be used here, as their cast of this encoder would give null; the cast
    // to a reference would throw instead.
    EXPECT_NE(dynamic_cast<const WhisperMLModel&>(*engine->textDecoder()).model(), nullptr);
}

}  // namespace
}  // namespace sonara
