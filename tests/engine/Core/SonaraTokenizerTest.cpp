/*
 * Checks how an engine picks a tokenizer: the decoder's vocabulary size and the encoder's width
 * give a model variant, the variant names a tokenizer repository, and the files are searched for
 * in local folders before the hub is asked. Many tests replace the decoder and encoder with stages
 * that merely report chosen sizes, so loadTokenizerIfNeeded runs without a model. The search tests
 * place links or broken files in scratch folders, then compare the captured log lines, the folder
 * of the resulting tokenizer and the hub's request list. Captures are started after the engine is
 * built, so set-up lines stay out of the comparison.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Sonara.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubClient.h"
#include "platform/hub/HubError.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using parlo::testing::TestFolder;
using platform::hub::HubClient;
using platform::hub::loopback::TestHub;
using testing::LogCapture;
using testing::sharedTokenizer;
using testing::SizedDecoder;
using testing::SizedEncoder;
using Lines = std::vector<std::string>;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder a tokenizer was read from; none for a tokenizer of another kind.
std::optional<fs::path> folderOf(const std::shared_ptr<const WhisperTokenizer>& tokenizer) {
    // The cast of a null pointer is null as well, so an engine without a tokenizer gives nullopt
    // and a comparison with an expected folder fails without a crash.
    const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(tokenizer.get());
    return wrapper ? wrapper->tokenizerFolder() : std::nullopt;
}

// Links a shared tokenizer's files into `folder`; without the configuration when asked.
void placeTokenizer(const fs::path& folder, bool withConfig = true, const std::string& name = "whisper-tiny") {
    // Existing folders are accepted here, but create_symlink throws when the link is already
    // there, so a test that places files repeatedly has to clear the folder first.
    fs::create_directories(folder);
    fs::create_symlink(sharedTokenizer(name) / "tokenizer.json", folder / "tokenizer.json");
    if (withConfig) {
        fs::create_symlink(sharedTokenizer(name) / "tokenizer_config.json", folder / "tokenizer_config.json");
    }
}

// An engine whose stages report the given sizes and load no model.
std::shared_ptr<Sonara> sizedEngine(std::optional<std::int64_t> vocabulary, std::optional<std::int64_t> width,
                                    std::optional<fs::path> tokenizerFolder,
                                    std::optional<std::string> endpoint = std::nullopt) {
    // Passing nullopt leaves the model folder unset and keeps downloading of models off, so create
    // has no model to load and the sizes come from the two stages below.
    SonaraConfig config = testing::localConfig(std::nullopt);
    // Replaces the shared tokenizer folder that localConfig filled in; nullopt therefore means no
    // configured folder, not the shared one.
    config.tokenizerFolder = std::move(tokenizerFolder);
    config.modelEndpoint = std::move(endpoint);
    config.textDecoder = std::make_shared<SizedDecoder>(vocabulary);
    config.audioEncoder = std::make_shared<SizedEncoder>(width);
    return Sonara::create(config);
}

using SonaraTokenizerTest = testing::EngineTest;

// The vocabulary size picks the family and the width then picks the member. 51864 is English-only
// and 51865 multilingual; in both, a width that is not listed for the family falls back to base,
// so 51864 x 1280 is baseEn while 51865 x 1280 is largev2. With 51866 the width makes no
// difference, and 384, 1280 and 64 all give largev3.
TEST_F(SonaraTokenizerTest, VariantFollowsVocabularySizeAndEncoderWidth) {
    struct Case {
        std::int64_t vocabulary;
        std::int64_t width;
        ModelVariant variant;
    };
    const std::vector<Case> cases{
        {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},
        {51864, 768, ModelVariant::smallEn},  {51864, 1024, ModelVariant::mediumEn},
        {51864, 1280, ModelVariant::baseEn},  {51864, 640, ModelVariant::baseEn},
        {51865, 384, ModelVariant::tiny},     {51865, 512, ModelVariant::base},
        {51865, 768, ModelVariant::small},    {51865, 1024, ModelVariant::medium},
        {51865, 1280, ModelVariant::largev2}, {51865, 64, ModelVariant::base},
        {51866, 384, ModelVariant::largev3},  {51866, 1280, ModelVariant::largev3},
        {51866, 64, ModelVariant::largev3},
    };
    LogCapture capture(Logging::LogLevel::error);
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUtilities::detectVariant(c.vocabulary, c.width), c.variant) << c.vocabulary << " x " << c.width;
    }
    EXPECT_TRUE(capture.lines().empty()) << "known vocabularies write no error";

    // 51863 and 51867 lie directly outside the known range of 51864 to 51866. The width of 1280
    // would mean largev2 with 51865, so getting base shows that it no longer counts once the
    // vocabulary is unknown.
    for (const std::int64_t unknown : {50000, 51863, 51867}) {
        // Each unknown size must write exactly one line, so the line of the size before is dropped
        // first.
        capture.clear();
        EXPECT_EQ(ModelUtilities::detectVariant(unknown, 1280), ModelVariant::base) << unknown;
        EXPECT_EQ(capture.lines(),
                  Lines{"Unrecognized vocabulary size: " + std::to_string(unknown) + ", defaulting to base variant"});
    }
}

TEST_F(SonaraTokenizerTest, EachVariantHasItsOwnTokenizerRepository) {
    const std::map<ModelVariant, std::string> expected{
        {ModelVariant::tiny, "openai/whisper-tiny"},        {ModelVariant::tinyEn, "openai/whisper-tiny.en"},
        {ModelVariant::base, "openai/whisper-base"},        {ModelVariant::baseEn, "openai/whisper-base.en"},
        {ModelVariant::small, "openai/whisper-small"},      {ModelVariant::smallEn, "openai/whisper-small.en"},
        {ModelVariant::medium, "openai/whisper-medium"},    {ModelVariant::mediumEn, "openai/whisper-medium.en"},
        {ModelVariant::large, "openai/whisper-large"},      {ModelVariant::largev2, "openai/whisper-large-v2"},
        {ModelVariant::largev3, "openai/whisper-large-v3"},
    };
    for (const auto variant : allCases<ModelVariant>) {
        // Walks all variants, not the table: at() throws for a variant without an entry, so adding
        // one to the enumeration makes this test fail until its repository is listed.
        EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(variant), expected.at(variant)) << variant;
    }
}

// The folder names play no part in detection: 51864 x 640 is baseEn although its files are those
// of whisper-tiny.en. The unknown size 50000 falls back to base and counts as multilingual.
TEST_F(SonaraTokenizerTest, TheLoadedSizesDecideVariantLanguageAndTokenizer) {
    struct Case {
        std::int64_t vocabulary;
        std::int64_t width;
        ModelVariant variant;
        bool multilingual;
        std::string tokenizer;  // the shared folder placed in the tokenizer folder
    };
    const std::vector<Case> cases{
        {51864, 640, ModelVariant::baseEn, false, "whisper-tiny.en"},
        {51865, 1280, ModelVariant::largev2, true, "whisper-tiny"},
        {51866, 512, ModelVariant::largev3, true, "whisper-large-v3"},
        {50000, 384, ModelVariant::base, true, "whisper-tiny"},
    };
    for (const auto& c : cases) {
        // The shared folder holds tokenizer.json directly, so the local search finds it there and
        // no download is needed.
        const auto engine = sizedEngine(c.vocabulary, c.width, sharedTokenizer(c.tokenizer));
        engine->loadTokenizerIfNeeded();
        EXPECT_EQ(engine->modelVariant(), c.variant) << c.vocabulary;
        EXPECT_EQ(engine->textDecoder()->isModelMultilingual(), c.multilingual) << c.vocabulary;
        ASSERT_NE(engine->tokenizer(), nullptr) << c.vocabulary;
        EXPECT_EQ(folderOf(engine->tokenizer()), sharedTokenizer(c.tokenizer)) << c.vocabulary;
        // Compares the pointers: the decoder must hold the same tokenizer object as the engine,
        // not an equal one.
        EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer()) << c.vocabulary;
        EXPECT_GT(engine->currentTimings().tokenizerLoadTime, 0) << c.vocabulary;
    }
}

TEST_F(SonaraTokenizerTest, GeneratedModelsOfEachVocabularyLoadTheirTokenizer) {
    struct Case {
        std::int64_t vocabulary;
        std::int64_t mels;
        ModelVariant variant;
        bool multilingual;
        std::string tokenizer;
    };
    const std::vector<Case> cases{
        {51864, 80, ModelVariant::baseEn, false, "whisper-tiny.en"},
        {51865, 80, ModelVariant::base, true, "whisper-tiny"},
        {51866, 128, ModelVariant::largev3, true, "whisper-large-v3"},
    };
    for (const auto& c : cases) {
        // Declared before the engine, so the folder is still there when the engine is destroyed at
        // the end of the pass.
        const TestFolder folder;
        tools::ml::TestModelOptions options;
        options.contextPrefill = false;
        tools::ml::writeWhisperTestModels(folder.path(), parlo::testing::smallDimensions(c.mels, c.vocabulary, 2),
                                          options);
        SonaraConfig config = testing::localConfig(folder.path());
        config.tokenizerFolder = sharedTokenizer(c.tokenizer);
        const auto engine = Sonara::create(config);
        EXPECT_EQ(engine->modelState(), ferrox::ModelState::loaded) << c.vocabulary;
        EXPECT_EQ(engine->modelVariant(), c.variant) << c.vocabulary;
        EXPECT_EQ(engine->textDecoder()->isModelMultilingual(), c.multilingual) << c.vocabulary;
        EXPECT_EQ(folderOf(engine->tokenizer()), sharedTokenizer(c.tokenizer)) << c.vocabulary;
        // The reference cast throws if the tokenizer is of another kind. The size read here must
        // equal the model's own, for example 51864 for whisper-tiny.en, otherwise token ids and
        // logits would not line up.
        const auto vocabulary =
            dynamic_cast<const WhisperTokenizerWrapper&>(*engine->tokenizer()).tokenizer()->vocabularySize();
        EXPECT_EQ(static_cast<std::int64_t>(vocabulary), c.vocabulary);
    }
}

// One missing size is enough to refuse the load, even though a usable tokenizer lies in the
// configured folder. The variant stays at tiny, the value an engine has before any detection.
TEST_F(SonaraTokenizerTest, WithoutBothSizesTheTokenizerIsUnavailableAndNothingChanges) {
    struct Case {
        std::optional<std::int64_t> vocabulary;
        std::optional<std::int64_t> width;
    };
    for (const auto& c : {Case{std::nullopt, 384}, Case{51864, std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        const auto engine = sizedEngine(c.vocabulary, c.width, sharedTokenizer("whisper-tiny.en"));
        // Detection of 51864 would set this flag to false, so finding it still true afterwards
        // shows that nothing was written before the error.
        engine->textDecoder()->setIsModelMultilingual(true);
        try {
            engine->loadTokenizerIfNeeded();
            ADD_FAILURE() << "the tokenizer loaded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
            EXPECT_EQ(error.message(), "Tokenizer is unavailable");
        }
        EXPECT_EQ(engine->modelVariant(), ModelVariant::tiny);
        EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
        EXPECT_EQ(engine->tokenizer(), nullptr);
    }
}

TEST_F(SonaraTokenizerTest, AnExistingTokenizerIsKept) {
    // Everything here differs from the tokenizer set below: a load would detect tinyEn, clear the
    // multilingual flag and read whisper-tiny.en. Variant tiny, a flag that is still true and a
    // load time of 0 therefore show that the call returned early.
    const auto engine = sizedEngine(51864, 384, sharedTokenizer("whisper-tiny.en"));
    const auto existing = testing::makeTokenizer("whisper-tiny");
    engine->setTokenizer(existing);
    engine->textDecoder()->setIsModelMultilingual(true);
    LogCapture capture;
    engine->loadTokenizerIfNeeded();
    EXPECT_EQ(capture.lines(), Lines{"Tokenizer already exists on Sonara, skipping load"});
    EXPECT_EQ(engine->tokenizer(), existing);
    EXPECT_EQ(engine->modelVariant(), ModelVariant::tiny);
    EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
    EXPECT_EQ(engine->currentTimings().tokenizerLoadTime, 0);
}

// A tokenizer folder and a model folder under one root, and a loopback hub as the default endpoint
// for the tokenizer repository "openai/whisper-base" (a 51865 x 512 model).
class SonaraTokenizerSearchTest : public SonaraTokenizerTest {
protected:
    void SetUp() override { HubClient::setDefaultEndpoint(hub.endpoint()); }
    void TearDown() override {
        // Clears the process-wide endpoint before the hub member is destroyed, then lets the base
        // class restore the log threshold.
        HubClient::setDefaultEndpoint(std::nullopt);
        SonaraTokenizerTest::TearDown();
    }

    void publishTokenizer() {
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
            // The tiny tokenizer's files stand under the base repository's name, because 51865 x
            // 512 is detected as base and that is the repository requested.
            hub.putFile("openai/whisper-base", file, fileText(sharedTokenizer("whisper-tiny") / file), true);
        }
    }

    fs::path tokenizerFolder() const { return root / "tokenizers"; }
    fs::path modelFolder() const { return root / "model"; }
    // A hub download repeats the same layout below its base folder: "models", then owner, then
    // repository. Each of the two base folders can thus hold a tokenizer either directly or at
    // this deeper place.
    fs::path hubLocation() const { return tokenizerFolder() / "models" / "openai" / "whisper-base"; }
    fs::path modelHubLocation() const { return modelFolder() / "models" / "openai" / "whisper-base"; }

    std::shared_ptr<Sonara> engine(bool withModelFolder = true) {
        fs::create_directories(tokenizerFolder());
        auto made = sizedEngine(51865, 512, tokenizerFolder());
        // The model folder is set after creation, so create does not try to load models from it;
        // it serves here as a place to search.
        if (withModelFolder) made->setModelFolder(modelFolder());
        return made;
    }

    // Builds the line logged for one place searched, such as "Checking for local tokenizer at
    // /r/model/tokenizer.json - not found". The path names the file, while the lines about finding
    // and loading name the folder.
    static std::string checked(const fs::path& folder, bool found) {
        return "Checking for local tokenizer at " + (folder / "tokenizer.json").string() + " - " +
               (found ? "found" : "not found");
    }

    TestHub hub;
    TestFolder root;
};

// The order is the hub location below the tokenizer folder, the tokenizer folder itself, the model
// folder, and the hub location below the model folder. The search stops at the first hit. With
// files in places 1, 2 and 3, the log shows place 0 as not found and place 1 as found, and nothing
// about places 2 and 3.
TEST_F(SonaraTokenizerSearchTest, TheFirstLocalFolderHoldingATokenizerWins) {
    struct Case {
        const char* name;
        std::vector<int> holding;  // indexes into the search order
        int chosen;
    };
    const std::vector<Case> cases{
        {"hub location first", {0, 1, 2, 3}, 0},
        {"tokenizer folder before the model folder", {1, 2, 3}, 1},
        {"model folder", {2, 3}, 2},
        {"model folder's hub location", {3}, 3},
    };
    for (const auto& c : cases) {
        // Leftovers of the case before could win the search, and placing a link that already
        // exists would throw.
        fs::remove_all(root.path() / "tokenizers");
        fs::remove_all(root.path() / "model");
        const std::vector<fs::path> order{hubLocation(), tokenizerFolder(), modelFolder(), modelHubLocation()};
        for (const int index : c.holding) placeTokenizer(order[std::size_t(index)]);
        const auto made = engine();
        LogCapture capture;
        made->loadTokenizerIfNeeded();
        EXPECT_EQ(folderOf(made->tokenizer()), order[std::size_t(c.chosen)]) << c.name;

        Lines expected{"Loading tokenizer for base"};
        // One line for each place up to the chosen one, and only the last says found. For a chosen
        // index of 1 this makes two lines, five expected lines in all and six with the closing
        // one.
        for (int index = 0; index <= c.chosen; ++index) {
            expected.push_back(checked(order[std::size_t(index)], index == c.chosen));
        }
        expected.push_back("Found local tokenizer at " + order[std::size_t(c.chosen)].string());
        expected.push_back("Loading tokenizer from " + order[std::size_t(c.chosen)].string());
        const auto lines = capture.lines();
        // The closing line carries a measured time, so it is left out of the exact list and
        // compared by its beginning. The size has to be asserted first, because the range below
        // relies on there being a last line.
        ASSERT_EQ(lines.size(), expected.size() + 1) << c.name;
        EXPECT_EQ(Lines(lines.begin(), lines.end() - 1), expected) << c.name;
        EXPECT_TRUE(lines.back().starts_with("Loaded tokenizer in ")) << c.name;
        EXPECT_EQ(hub.requests().size(), 0u) << c.name << ": a local tokenizer needs no hub";
    }
}

// Finding tokenizer.json is not enough. If the configuration is missing or the data cannot be
// parsed, the problem is logged and the load goes on to the hub instead of failing.
TEST_F(SonaraTokenizerSearchTest, AnUnusableLocalTokenizerGivesWayToTheHub) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
        std::string line;
    };
    const std::vector<Case> cases{
        {"no configuration", [](const fs::path& folder) { placeTokenizer(folder, false); },
         "Tokenizer configuration not found in local config"},
        {"unreadable tokenizer data",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             // The temporary stream is closed at the end of the statement, so the text is on disk
             // before the engine reads it.
             std::ofstream(folder / "tokenizer.json") << "{ not json";
             fs::create_symlink(sharedTokenizer("whisper-tiny") / "tokenizer_config.json",
                                folder / "tokenizer_config.json");
         },
         "Error loading local tokenizer: "},
    };
    publishTokenizer();
    for (const auto& c : cases) {
        // The first case leaves a downloaded copy in the hub location, which is searched first;
        // without this the second case would load that copy and never meet its broken file.
        fs::remove_all(root.path() / "tokenizers");
        fs::remove_all(root.path() / "model");
        fs::create_directories(tokenizerFolder());
        c.place(tokenizerFolder());
        // Without a model folder, the tokenizer folder and its hub location are the places in
        // play.
        const auto made = engine(false);
        LogCapture capture;
        made->loadTokenizerIfNeeded();
        EXPECT_EQ(capture.lines(c.line).size(), 1u) << c.name;
        EXPECT_EQ(capture.lines("Downloading tokenizer from Hub at file://" + hubLocation().string()).size(), 1u)
            << c.name;
        // That line belongs to a search that found no file at all; here a file was found and then
        // rejected.
        EXPECT_TRUE(capture.lines("No tokenizer found").empty()) << c.name;
        EXPECT_EQ(folderOf(made->tokenizer()), hubLocation()) << c.name;
        EXPECT_TRUE(fs::exists(hubLocation() / "tokenizer.json")) << c.name;
    }
}

// All four places are checked before the hub is asked, and the download lands in the hub location
// below the tokenizer folder, not below the model folder. That is also the first place searched,
// which is why a second engine needs no request.
TEST_F(SonaraTokenizerSearchTest, WithNoLocalTokenizerItComesFromTheHub) {
    publishTokenizer();
    const auto made = engine();
    LogCapture capture;
    made->loadTokenizerIfNeeded();
    const auto lines = capture.lines();
    const Lines expected{"Loading tokenizer for base",
                         checked(hubLocation(), false),
                         checked(tokenizerFolder(), false),
                         checked(modelFolder(), false),
                         checked(modelHubLocation(), false),
                         "No tokenizer found in any local search paths",
                         "Downloading tokenizer from Hub at file://" + hubLocation().string()};
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(Lines(lines.begin(), lines.end() - 1), expected);
    EXPECT_EQ(folderOf(made->tokenizer()), hubLocation());
    EXPECT_EQ(made->tokenizer()->encode("hello").empty(), false);
    EXPECT_GT(hub.count("hub", "GET"), 0u);
    // Once fetched, the copy in the hub location is found first, with no request.
    hub.clearRequests();
    const auto again = engine();
    again->loadTokenizerIfNeeded();
    EXPECT_EQ(folderOf(again->tokenizer()), hubLocation());
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(SonaraTokenizerSearchTest, WithoutAnyFolderOnlyTheClientsDefaultLocationIsSearched) {
    const char* previous = ::getenv("XDG_DOCUMENTS_DIR");
    // The value is copied because setenv may invalidate the pointer from getenv. An unset variable
    // is kept apart from an empty one, so that the end of the test can either restore the text or
    // remove the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DOCUMENTS_DIR", root.path().c_str(), 1);
    // Asked for after the variable is set, so that the default download base lies inside the
    // scratch folder and not in the user's own documents.
    const auto location = HubClient::defaultDownloadBase() / "models" / "openai" / "whisper-base";
    placeTokenizer(location);
    const auto made = sizedEngine(51865, 512, std::nullopt);
    LogCapture capture;
    made->loadTokenizerIfNeeded();
    if (saved) {
        ::setenv("XDG_DOCUMENTS_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    // Exactly one place is checked: with neither a tokenizer folder nor a model folder there are
    // no others to try.
    EXPECT_EQ(capture.lines("Checking for local tokenizer at "), Lines{checked(location, true)});
    EXPECT_EQ(folderOf(made->tokenizer()), location);
}

TEST_F(SonaraTokenizerSearchTest, TheTokenizerComesFromTheHubTheEngineWasGiven) {
    // Only this hub has the tokenizer's files; the default hub stays empty. A request sent to the
    // wrong one would show in its list, and the load could not succeed from it.
    TestHub named;
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
        named.putFile("openai/whisper-base", file, fileText(sharedTokenizer("whisper-tiny") / file), true);
    }
    fs::create_directories(tokenizerFolder());
    const auto made = sizedEngine(51865, 512, tokenizerFolder(), named.endpoint());
    made->loadTokenizerIfNeeded();
    EXPECT_EQ(folderOf(made->tokenizer()), hubLocation());
    EXPECT_GT(named.count("hub", "GET"), 0u);
    EXPECT_EQ(hub.requests().size(), 0u);  // the default hub heard nothing
}

// When a local tokenizer was found but rejected and the download fails as well, the error is
// tokenizerUnavailable and its message carries both causes along with the local folder. Reporting
// the hub's failure alone would hide the broken file.
TEST_F(SonaraTokenizerSearchTest, ABrokenLocalTokenizerIsNamedWhenTheHubFailsToo) {
    fs::create_directories(tokenizerFolder());
    std::ofstream(tokenizerFolder() / "tokenizer.json") << "{ not json";
    // The configuration is valid, so the parse error in tokenizer.json is the local cause that
    // must be reported.
    fs::create_symlink(sharedTokenizer("whisper-tiny") / "tokenizer_config.json",
                       tokenizerFolder() / "tokenizer_config.json");
    hub.failWith(500);
    try {
        engine(false)->loadTokenizerIfNeeded();
        ADD_FAILURE() << "loaded";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::tokenizerUnavailable);
        const std::string& message = error.message();
        EXPECT_NE(message.find("The tokenizer in " + tokenizerFolder().string() + " cannot be used"), std::string::npos)
            << message;
        EXPECT_NE(message.find("not valid JSON"), std::string::npos) << message;
        EXPECT_NE(message.find("the hub download failed"), std::string::npos) << message;
    }
}

// With no local file to blame, the hub's own error reaches the caller unwrapped, unlike the case
// of a broken local tokenizer.
TEST_F(SonaraTokenizerSearchTest, AFailedHubLoadPassesItsErrorAndKeepsTheDetectedVariant) {
    hub.failWith(500);
    const auto made = engine();
    // Starts from the opposite value: 51865 is multilingual, so a flag that is true after the
    // throw shows that detection stored its results before the download was tried, and that the
    // failure does not undo them.
    made->textDecoder()->setIsModelMultilingual(false);
    EXPECT_THROW(made->loadTokenizerIfNeeded(), platform::hub::HubError);
    EXPECT_EQ(made->tokenizer(), nullptr);
    EXPECT_EQ(made->modelVariant(), ModelVariant::base);
    EXPECT_TRUE(made->textDecoder()->isModelMultilingual());
}

}  // namespace
}  // namespace sonara
