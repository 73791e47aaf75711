/*
 * Builds engines against a hub running on the loopback and checks what set-up leaves behind: the
 * chosen model folder, the model state, the files on disk and the requests the hub received. The
 * fixture makes its own hub the process-wide default endpoint and gives each configuration a
 * scratch download base, so a test first publishes files, then creates the engine and finally
 * compares results with paths below that base. Failure cases read the message of the thrown error.
 * Two of the tests also search captured log lines for the access token.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/ModelLookup.h"
#include "engine/Core/Sonara.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubClient.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using ferrox::ModelState;
using parlo::testing::TestFolder;
using platform::hub::HubClient;
using platform::hub::loopback::TestHub;
using testing::LogCapture;

const std::string defaultRepo = "ferroxinc/sonara-coreml";
// Tests look for this text verbatim in log lines and error messages, so it must not be a string
// that could turn up there for another reason.
const std::string token = "hf_secret_token_4711";
// The cause of the failed download follows directly after the final space, which lets a test
// append the expected beginning of the cause and compare with starts_with.
const std::string notFoundPrefix = "Model not found. Please check the model or repo name and try again.\nError: ";

// Binary mode keeps the bytes as they are on disk, which matters for model weights. A file that
// cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback hub holding the engine's model repository and the tokenizer repository a generated
// tiny model (51865 x 64: "base") asks for, reached as the configured endpoint for models and as
// the default endpoint for tokenizers; downloads go below a scratch base.
class SonaraSetupTest : public testing::EngineTest {
protected:
    void SetUp() override { HubClient::setDefaultEndpoint(hub.endpoint()); }
    void TearDown() override {
        // The default endpoint is process-wide and would otherwise outlive the hub, which is
        // destroyed with the fixture after TearDown. The base class call must stay, because this
        // override replaces the one that restores the log threshold.
        HubClient::setDefaultEndpoint(std::nullopt);
        EngineTest::TearDown();
    }

    // The generated model's files under `folder` of the model repository.
    void publishModel(const std::string& folder) {
        const fs::path& source = testing::generatedModelFolder();
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            // Repository paths use forward slashes on every platform, hence generic_string. A file
            // "a/b.json" of the generated folder, published under "openai_whisper-tiny", becomes
            // "openai_whisper-tiny/a/b.json".
            const auto relative = entry.path().lexically_relative(source).generic_string();
            hub.putFile(defaultRepo, folder + "/" + relative, readFile(entry.path()),
                        relative.ends_with(".safetensors"));
        }
    }
    void publishTokenizer() {
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
            // The files come from the shared whisper-tiny folder but are published as
            // whisper-base: the generated model's width of 64 matches no known size, so its
            // variant is detected as base and that repository is requested.
            hub.putFile("openai/whisper-base", file, readFile(testing::sharedTokenizer("whisper-tiny") / file), true);
        }
    }

    // Downloads allowed, nothing loaded unless asked, debug lines on.
    SonaraConfig hubConfig() const {
        SonaraConfig config;
        config.downloadBase = base.path();
        config.modelEndpoint = hub.endpoint();
        config.modelToken = token;
        config.verbose = true;
        config.logLevel = Logging::LogLevel::debug;
        return config;
    }

    // Downloads are laid out as base / "models" / owner / repository, so the two last parts must
    // match defaultRepo.
    fs::path repoFolder() const { return base.path() / "models" / "ferroxinc" / "sonara-coreml"; }

    TestHub hub;
    TestFolder base;
};

// The given folders do not exist, yet they are reported unchanged: set-up neither checks nor
// resolves them while loading is off. Without a folder and without download, no model folder is
// set at all.
TEST_F(SonaraSetupTest, AGivenFolderIsTakenAsItIsWithoutTheHub) {
    struct Case {
        const char* name;
        bool download;
        std::optional<std::string> folder;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases{
        {"folder with download on", true, "/nonexistent/models/x", fs::path("/nonexistent/models/x")},
        {"folder with download off", false, "relative/folder", fs::path("relative/folder")},
        {"no folder and download off", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SonaraConfig config = hubConfig();
        config.model = "tiny";
        config.download = c.download;
        config.modelFolder = c.folder;
        // An engine given a model folder loads it during create, which could not work with these
        // paths.
        config.load = false;
        const auto engine = Sonara::create(config);
        EXPECT_EQ(engine->modelFolder(), c.expected) << c.name;
        EXPECT_EQ(engine->modelState(), ModelState::unloaded) << c.name;
        // The hub is shared by the cases, so this also covers the requests of the cases before.
        EXPECT_TRUE(hub.requests().empty()) << c.name;
    }
}

TEST_F(SonaraSetupTest, ANamedModelIsDownloadedThenLoadedOnRequestWithItsTokenizerFromTheHub) {
    publishModel("openai_whisper-tiny");
    // A second model in the same repository shows that the name selects one folder and leaves the
    // other undownloaded.
    publishModel("openai_whisper-small");
    publishTokenizer();
    LogCapture capture;
    SonaraConfig config = hubConfig();
    config.model = "tiny";
    const auto engine = Sonara::create(config);
    EXPECT_EQ(engine->modelFolder(), repoFolder() / "openai_whisper-tiny");
    EXPECT_EQ(engine->modelState(), ModelState::unloaded) << "a named model without a folder is not loaded";
    EXPECT_FALSE(fs::exists(repoFolder() / "openai_whisper-small"));
    // No tokenizer folder was configured, so the download base takes its place.
    EXPECT_EQ(engine->tokenizerFolder(), base.path());

    engine->loadModels();
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    // The variant follows the loaded sizes, not the folder name: 51865 x 64 is base although the
    // folder is called openai_whisper-tiny.
    EXPECT_EQ(engine->modelVariant(), ModelVariant::base);
    ASSERT_NE(engine->tokenizer(), nullptr);
    EXPECT_TRUE(fs::exists(base.path() / "models" / "openai" / "whisper-base" / "tokenizer.json"));
    for (const auto& request : hub.requests()) {
        if (request.path.find("sonara-coreml") != std::string::npos && request.server == "hub") {
            EXPECT_EQ(request.authorization, "Bearer " + token) << request.path;
        } else if (request.path.find("whisper-base") != std::string::npos) {
            EXPECT_EQ(request.authorization, std::nullopt) << "the tokenizer client is given no token";
        }
    }
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(SonaraSetupTest, WithoutAModelNameTheDevicesDefaultIsDownloaded) {
    // The default depends on the machine running the test, so it is asked for here instead of
    // being written down.
    const std::string folder = ModelUtilities::modelSupport(Sonara::deviceName()).defaultModel;
    ASSERT_FALSE(folder.empty());
    hub.putFile(defaultRepo, folder + "/name.txt", folder);
    hub.putFile(defaultRepo, "openai_whisper-other/name.txt", "other");
    SonaraConfig config = hubConfig();
    const auto engine = Sonara::create(config);
    EXPECT_EQ(engine->modelFolder(), repoFolder() / folder);
    // The file's content is the folder's own name, which proves that the right folder was fetched.
    EXPECT_EQ(readFile(repoFolder() / folder / "name.txt"), folder);
    EXPECT_EQ(engine->modelState(), ModelState::unloaded);
}

TEST_F(SonaraSetupTest, AFailedDownloadIsReportedAsModelNotFoundWithItsCause) {
    struct Case {
        const char* name;
        std::function<std::string(TestHub&)> endpoint;
        std::string cause;  // how the download error in the message begins
        bool unreachable;   // the hub could not be reached: the model's name is not in question
    };
    const std::vector<Case> cases{
        {"hub down",
         [](TestHub&) {
             // A port that was just given up: nothing listens there any more.
             const TestHub gone;
             // The endpoint text is copied into the result before the local hub is destroyed, so
             // the caller gets an address whose server has gone.
             return gone.endpoint();
         },
         "Network error", true},
        {"no folder of that name", [](TestHub& running) { return running.endpoint(); },
         "No models found matching \"*openai*tiny/*\"", false},
        {"hub failing",
         [](TestHub& running) {
             running.failWith(503);
             return running.endpoint();
         },
         "HTTP 503", false},
    };
    for (const auto& c : cases) {
        // Only a base model is on offer, so the pattern made from "tiny" matches nothing even when
        // the hub answers normally.
        hub.putFile(defaultRepo, "openai_whisper-base/name.txt", "base");
        LogCapture capture;
        SonaraConfig config = hubConfig();
        config.model = "tiny";
        config.modelEndpoint = c.endpoint(hub);
        try {
            Sonara::create(config);
            ADD_FAILURE() << c.name << ": the set-up succeeded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable) << c.name;
            // An unreachable hub is named by its endpoint, while an answer without the model, or
            // an HTTP failure, blames the model or repository name. Only the beginning is
            // compared, since more detail may follow the cause.
            const std::string prefix = c.unreachable
                                           ? "The model hub could not be reached (" + *config.modelEndpoint + "): "
                                           : notFoundPrefix;
            EXPECT_TRUE(error.message().starts_with(prefix + c.cause)) << c.name << ": " << error.message();
            EXPECT_EQ(error.message().find(token), std::string::npos) << c.name;
        }
        for (const auto& line : capture.lines())
            EXPECT_EQ(line.find(token), std::string::npos) << c.name << ": " << line;
        // The last case makes the shared hub fail, so the setting is put back after each case.
        hub.failWith(0);
    }
}

}  // namespace
}  // namespace sonara
