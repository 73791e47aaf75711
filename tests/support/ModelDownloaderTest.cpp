/*
 * Runs a downloader against a local hub server and scratch folders, and checks where a model comes
 * from: a given model folder first, then the cached repository, then a download. One call is
 * judged from several sides: the path or error text, the reported states, the log lines, the
 * requests the server saw, and the clients made. The client side comes from a recorder whose
 * factory is handed to the downloader and which notes settings and calls. Records pile up during a
 * test, so the loops that compare them start each case with a new recorder and folder and an
 * emptied log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/hub/HubClient.h"
#include "platform/hub/HubError.h"
#include "platform/ml/Model.h"
#include "support/ModelDownloader.h"
#include "support/ModelFiles.h"
#include "tests/support/ModelHubFixture.h"

namespace ferrox::testing {
namespace {

using Path = std::filesystem::path;
using platform::hub::loopback::writeFile;

// The glob for the fixture's model version. It has to stay above the log texts built from it,
// because namespace-scope objects with dynamic initialisation are set up in order of definition
// within a file.
const std::string pattern = "sonara-tiny/v20240930/f16/*";
const std::string searching = "[ModelDownloader] Searching for models matching \"" + pattern +
                              "\" in models/ferroxinc/sonara-coreml";
// This line also appears when the cache answers: the lookup there is a snapshot made by a client
// in offline mode.
const std::string offlineDownload = "[ModelDownloader] Downloading model " + pattern + " with offline mode: true";
const std::string onlineDownload = "[ModelDownloader] Downloading model " + pattern + " with offline mode: false";

// Where resolveModel is told to look for a local model folder.
enum class ModelFolder { none, argument, configured };

// The rows of the resolution table are lambdas outside the fixture, so what they need from it is
// offered through public accessors.
class ModelDownloaderTest : public ModelHubFixture {
public:
    Path localModelsPath() const { return scratch.path() / "local-models"; }
    Path repoFolderPath() const { return repoFolder(); }
    const ModelInfo& modelInfo() const { return info; }
};

// One row of the resolution table: what to prepare, what to pass, and what must be seen
// afterwards. The title also becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct ResolveCase {
    std::string title;
    // Prepares local copies or the hub and returns the path expected back (empty when an error is).
    std::function<Path(ModelDownloaderTest&)> arrange;
    std::string name;
    ModelFolder modelFolder;
    bool download;
    std::string error;
    std::vector<ModelState> states;
    std::vector<std::string> logs;
    std::vector<std::optional<bool>> clients;  // the offline flag of each client made
    // False means the answer came from disk without a single request to the server.
    bool hubAsked;
};

// GoogleTest finds this through the namespace of the type and prints the title for a parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.title; }

// Adding the parameter interface to the existing fixture leaves ModelDownloaderTest itself usable
// for the plain tests.
class ResolveModelTest : public ModelDownloaderTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveModelTest, LooksInModelFolderThenCacheThenHub) {
    const auto& c = GetParam();
    // This must come before the call, since it puts the local files in place as well as naming the
    // expected path.
    const auto expected = c.arrange(*this);
    // A local folder can be fixed when the downloader is made or passed with the call. A row uses
    // one of the two ways, or neither, and both must lead to the same search.
    auto subject = downloader(c.modelFolder == ModelFolder::configured
                                  ? std::optional<std::string>(localModelsPath().string())
                                  : std::nullopt);
    std::vector<ModelState> states;
    Path result;
    std::string error;
    // Just the downloader's own error type is caught, so a hub or file system error escapes and
    // fails the test. After a caught error the result is still the empty path, which is what such
    // rows expect.
    try {
        result = subject.resolveModel(c.name, info,
                                      c.modelFolder == ModelFolder::argument ? std::optional(localModelsPath())
                                                                             : std::nullopt,
                                      std::nullopt, c.download, [&](ModelState s) { states.push_back(s); });
    } catch (const ModelDownloaderError& e) {
        EXPECT_EQ(e.kind(), ModelDownloaderError::Kind::modelUnavailable);
        EXPECT_EQ(e.errorDescription(), e.what());
        error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(result, expected);
    if (!expected.empty()) {
        EXPECT_TRUE(std::filesystem::exists(expected));
    }
    // A hit in the model folder reports no state, and a hit in the cache reports downloaded alone.
    // A fetch reports downloading first, and stays at that if the fetched files do not include the
    // model.
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(log.lines("[ModelDownloader]"), c.logs);
    // The cache search uses a client with the offline flag set to true. A second entry, with the
    // flag unset, shows that a separate client was made for the download. A hit in the model
    // folder needs no client at all.
    EXPECT_EQ(recorder.offlineFlags(), c.clients);
    EXPECT_EQ(!hub.requests().empty(), c.hubAsked);
}

// The rows that use this have no model on disk yet, so it names the place where the download is
// expected to put it.
Path inRepo(ModelDownloaderTest& t, const ModelInfo& info) {
    return ModelUtilities::detectModelPath(info.modelFolder(t.repoFolderPath()), modelName);
}

// It differs from the fixture's model in the version alone, which puts its files in another
// folder.
const ModelInfo otherVersion("v1", "f16", "sonara-tiny", platform::ml::ComputeUnits::cpuOnly);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Places, ResolveModelTest,
    ::testing::Values(
        ResolveCase{"ModelFolderArgument",
                    [](auto& t) { return writeModel(t.localModelsPath(), t.modelInfo()); }, modelName,
                    ModelFolder::argument, true, "", {}, {"[ModelDownloader] Found MelSpectrogram in model folder"},
                    {}, false},
        ResolveCase{"ConfiguredModelFolderInPackageForm",
                    [](auto& t) { return writeModel(t.localModelsPath(), t.modelInfo(), tools::ml::Form::package); },
                    modelName, ModelFolder::configured, false, "", {},
                    {"[ModelDownloader] Found MelSpectrogram in model folder"}, {}, false},
        ResolveCase{"Cache",
                    [](auto& t) { return writeModel(t.repoFolderPath(), t.modelInfo()); }, modelName,
                    ModelFolder::none, true, "", {ModelState::downloaded},
                    {searching, offlineDownload, "[ModelDownloader] Found existing MelSpectrogram in cache"}, {true},
                    false},
        ResolveCase{"ModelFolderHoldsAnotherVersionSoTheCacheAnswers",
                    [](auto& t) {
                        // A model of the right name lies in the model folder, but under the other
                        // version, so the search has to go past it to the cache.
                        writeModel(t.localModelsPath(), otherVersion);
                        return writeModel(t.repoFolderPath(), t.modelInfo());
                    },
                    modelName, ModelFolder::argument, false, "", {ModelState::downloaded},
                    {searching, offlineDownload, "[ModelDownloader] Found existing MelSpectrogram in cache"}, {true},
                    false},
        ResolveCase{"Download",
                    [](auto& t) { return inRepo(t, t.modelInfo()); }, modelName, ModelFolder::argument, true, "",
                    {ModelState::downloading, ModelState::downloaded},
                    {searching, onlineDownload, "[ModelDownloader] Downloaded MelSpectrogram"}, {true, std::nullopt},
                    true},
        ResolveCase{"CacheHoldsTheFolderButNotTheModel",
                    [](auto& t) {
                        // This stray file makes the offline listing match the pattern, so the
                        // lookup goes on to an offline snapshot and finds no model in it. That is
                        // why this row logs the offline line and then the online one, while the
                        // row that starts with an empty cache logs the online line alone.
                        writeFile(t.modelInfo().modelFolder(t.repoFolderPath()) / "notes.txt", "not a model");
                        return inRepo(t, t.modelInfo());
                    },
                    modelName, ModelFolder::none, true, "", {ModelState::downloading, ModelState::downloaded},
                    {searching, offlineDownload, onlineDownload, "[ModelDownloader] Downloaded MelSpectrogram"},
                    {true, std::nullopt}, true},
        ResolveCase{"DownloadDisabled", [](auto&) { return Path(); }, modelName, ModelFolder::argument, false,
                    "No model found for MelSpectrogram (download disabled)", {}, {searching}, {true}, false},
        ResolveCase{"DownloadedSetLacksTheModel", [](auto&) { return Path(); }, "AudioEncoder", ModelFolder::none,
                    true, "No model found for AudioEncoder", {ModelState::downloading}, {searching, onlineDownload},
                    {true, std::nullopt}, true}),
    [](const auto& info) { return info.param.title; });
// clang-format on

TEST_F(ModelDownloaderTest, HubErrorsPassThroughUnchanged) {
    // From here on the server answers with status 500. resolveModel first searches its empty cache
    // without the network, so its error comes from the later online step.
    hub.failWith(500);
    auto subject = downloader();
    struct Case {
        const char* title;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"resolveModel", [&] { subject.resolveModel(modelName, info, std::nullopt, std::nullopt, true, {}); }},
        {"downloadModel", [&] { subject.downloadModel(info, std::nullopt, std::nullopt); }},
        {"resolveRepo", [&] { subject.resolveRepo({pattern}, std::nullopt, true, {}); }},
        {"fetchFilenames", [&] { subject.fetchFilenames({pattern}, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const platform::hub::HubError& error) {
            // The catch names HubError, so an error wrapped in the downloader's own type would not
            // be caught here and would fail the test.
            EXPECT_EQ(error.kind(), platform::hub::HubError::Kind::httpStatus);
            EXPECT_EQ(error.status(), 500);
        }
    }
}

TEST_F(ModelDownloaderTest, DownloadModelListsOfflineFirstAndSnapshotsThePattern) {
    struct Case {
        std::optional<bool> offline;
        bool localCopy;
        std::string error;
        std::vector<std::string> calls;
        std::vector<std::string> logs;
    };
    const std::string noModels = "No models found matching \"" + pattern + "\" in ferroxinc/sonara-coreml";
    // Only offline mode lists first, and with no match it stops there with an error instead of
    // taking an empty snapshot. Online or unset goes straight to the snapshot. In the call names
    // the number is the position of the client among those made, so "0:listFiles" and "0:snapshot"
    // come from the same client.
    const Case cases[] = {
        {true, false, noModels, {"0:listFiles"}, {searching}},
        {true, true, "", {"0:listFiles", "0:snapshot"}, {searching, offlineDownload}},
        {false, false, "", {"0:snapshot"}, {onlineDownload}},
        {std::nullopt, false, "", {"0:snapshot"}, {onlineDownload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offline) + (c.localCopy ? " with local copy" : ""));
        ScratchFolder folder;
        // The model is written where a download would place it: under the base, in models, then
        // owner and repository name.
        if (c.localCopy) writeModel(folder.path() / "models" / "ferroxinc" / "sonara-coreml", info);
        HubRecorder calls;
        ModelDownloader subject(config(), calls.factory());
        log.clear();
        hub.clearRequests();
        std::string error;
        try {
            const auto repo = subject.downloadModel(info, folder.path(), c.offline);
            EXPECT_EQ(repo, folder.path() / "models" / "ferroxinc" / "sonara-coreml");
            // The returned path is the repository folder and not the model, so the model's place
            // within it is worked out separately.
            EXPECT_TRUE(std::filesystem::exists(ModelUtilities::detectModelPath(info.modelFolder(repo), modelName)));
        } catch (const ModelDownloaderError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(calls.callNames(), c.calls);
        EXPECT_EQ(log.lines("[ModelDownloader]"), c.logs);
        // One client serves the whole call and receives the offline flag as it was given, unset
        // included.
        EXPECT_EQ(calls.offlineFlags(), std::vector<std::optional<bool>>{c.offline});
        // The server must see no request in offline mode and at least one otherwise; an unset flag
        // counts as online.
        EXPECT_EQ(hub.requests().empty(), c.offline.value_or(false));
        // The listing and the snapshot must agree on repository, revision and pattern, or the
        // check would look at other files than the ones then taken.
        for (const auto& call : calls.calls()) {
            EXPECT_EQ(call.repo, (HubRepo{repoId, "models"}));
            EXPECT_EQ(call.revision, "main");
            EXPECT_EQ(call.globs, std::vector<std::string>{pattern});
        }
    }
}

TEST_F(ModelDownloaderTest, ClientsAreMadeWithTheConfigurationAndTheEffectiveDownloadBase) {
    struct Case {
        std::optional<std::string> configured;
        std::optional<Path> argument;
        std::optional<Path> expected;
    };
    // A base passed with the call wins over the configured one. With neither, the client is made
    // without a base, and the location falls under the default that the client itself supplies.
    const Case cases[] = {
        {"/configured", "/argument", Path("/argument")},
        {"/configured", std::nullopt, Path("/configured")},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("none"));
        HubRecorder calls;
        ModelDownloader subject(ModelDownloadConfig(c.configured, repoId, "secret", std::nullopt, true,
                                                    "http://127.0.0.1:9", "v2"),
                                calls.factory());
        const auto location = subject.localRepoLocation(c.argument);
        EXPECT_EQ(location, c.expected.value_or(platform::hub::HubClient::defaultDownloadBase()) / "models" /
                                "ferroxinc" / "sonara-coreml");
        ASSERT_EQ(calls.settings().size(), 1u);
        const auto made = calls.settings()[0];
        EXPECT_EQ(made.downloadBase, c.expected);
        EXPECT_EQ(made.token, std::optional<std::string>("secret"));
        EXPECT_EQ(made.endpoint, "http://127.0.0.1:9");
        EXPECT_TRUE(made.useBackgroundSession);
        // The configuration has no offline setting and this call passes none, so the flag stays
        // unset rather than becoming false.
        EXPECT_EQ(made.useOfflineMode, std::nullopt);
        EXPECT_EQ(calls.callNames(), std::vector<std::string>{"0:localRepoLocation"});
        // Asking for the location just works out a path and creates no folder.
        EXPECT_FALSE(std::filesystem::exists(location));
    }
}

TEST_F(ModelDownloaderTest, ConvenienceInitialiserLeavesTheFoldersAbsent) {
    HubRecorder calls;
    // This constructor takes the settings one by one and has no parameter for a folder, so a base
    // can come only from the individual call.
    ModelDownloader subject(hub.endpoint(), repoId, std::nullopt, "main", false, calls.factory());
    auto names = subject.fetchFilenames({pattern}, base());
    // Sorting makes the comparison independent of the order in which the listing returns the
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"sonara-tiny/v20240930/f16/MelSpectrogram.mlmodelc/model.json",
                                        "sonara-tiny/v20240930/f16/MelSpectrogram.mlmodelc/weights.safetensors"}));
    // A pattern without matches gives an empty list here, whereas an offline downloadModel reports
    // the same situation as an error.
    EXPECT_TRUE(subject.fetchFilenames({"sonara-small/*"}, std::nullopt).empty());
    // Each listing makes its own client, so the base given to the first call does not carry over
    // to the second.
    ASSERT_EQ(calls.settings().size(), 2u);
    EXPECT_EQ(calls.settings()[0].downloadBase, base());
    EXPECT_EQ(calls.settings()[1].downloadBase, std::nullopt);
    EXPECT_EQ(calls.settings()[1].token, std::nullopt);
    EXPECT_EQ(calls.settings()[1].useOfflineMode, std::nullopt);
    // One listing per call, and no file fetched.
    EXPECT_EQ(hub.count("hub", "GET"), 2u);
    EXPECT_EQ(hub.count("cdn", "GET"), 0u);
    EXPECT_EQ(calls.callNames(), (std::vector<std::string>{"0:listFiles", "1:listFiles"}));
}

TEST_F(ModelDownloaderTest, ResolveRepoSnapshotsOnlyWhenAPatternHasNoLocalFiles) {
    struct Case {
        const char* title;
        std::function<void(const Path& repo)> arrange;
        std::vector<std::string> patterns;
        bool download;
        std::string error;
        std::vector<std::string> calls;
        bool snapshot;  // the info lines of a download are logged
    };
    const Case cases[] = {
        // clang-format off
        {"no patterns", [](const Path&) {}, {}, false, "", {"0:localRepoLocation"}, false},
        {"model present", [&](const Path& repo) { writeModel(repo, info); }, {pattern, "sonara-tiny/v2*/f16"}, false,
         "", {"0:localRepoLocation"}, false},
        {"leading wildcard", [&](const Path& repo) { writeModel(repo, info); }, {"*"}, true, "",
         {"0:localRepoLocation", "1:snapshot"}, true},
        {"leading wildcard, no download", [&](const Path& repo) { writeModel(repo, info); }, {"*/f16/*"}, false,
         "No local models found for repo 'ferroxinc/sonara-coreml' and download is disabled.",
         {"0:localRepoLocation"}, false},
        // clang-format on
        {"empty prefix folder",
         [](const Path& repo) { std::filesystem::create_directories(repo / "sonara-tiny"); },
         {"sonara-tiny/*"},
         false,
         "No local models found for repo 'ferroxinc/sonara-coreml' and download is disabled.",
         {"0:localRepoLocation"},
         false},
        // A fixed prefix that names a file cannot be listed, so it counts as absent.
        {"file prefix",
         [](const Path& repo) { writeFile(repo / "config.json", "{}"); },
         {"config.json"},
         false,
         "No local models found for repo 'ferroxinc/sonara-coreml' and download is disabled.",
         {"0:localRepoLocation"},
         false},
        {"nothing local", [](const Path&) {}, {pattern}, true, "", {"0:localRepoLocation", "1:snapshot"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchFolder folder;
        const auto repo = folder.path() / "models" / "ferroxinc" / "sonara-coreml";
        // The local files have to be in place before the call, which decides from them whether a
        // snapshot is needed.
        c.arrange(repo);
        HubRecorder calls;
        ModelDownloader subject(config(), calls.factory());
        log.clear();
        std::vector<double> fractions;
        std::string error;
        try {
            EXPECT_EQ(subject.resolveRepo(c.patterns, folder.path(), c.download,
                                          [&](const auto& p) { fractions.push_back(p.fractionCompleted()); }),
                      repo);
        } catch (const ModelDownloaderError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(calls.callNames(), c.calls);
        // There are three outcomes: a snapshot logs a start and an end line, a complete cache logs
        // one line, and a refusal logs nothing, so the list stays empty for it.
        std::vector<std::string> logs;
        if (c.snapshot) {
            // The number in the message counts patterns and not models found, so the single
            // pattern "*" is announced as 1 model.
            logs = {"[ModelDownloader] Downloading " + std::to_string(c.patterns.size()) +
                        " model(s) from ferroxinc/sonara-coreml...",
                    "[ModelDownloader] Download complete: " + repo.string()};
            // This has to stop the test on failure, since back() on an empty vector is undefined.
            ASSERT_FALSE(fractions.empty());
            EXPECT_EQ(fractions.back(), 1.0);
            EXPECT_TRUE(std::filesystem::exists(ModelUtilities::detectModelPath(info.modelFolder(repo), modelName)));
        } else if (error.empty()) {
            logs = {"[ModelDownloader] All models found in local cache at " + repo.string()};
            // Progress belongs to the snapshot, so a result from the cache leaves the progress
            // callback uncalled.
            EXPECT_TRUE(fractions.empty());
        }
        EXPECT_EQ(log.lines("[ModelDownloader]"), logs);
    }
}

TEST_F(ModelDownloaderTest, ModelPathIfExistsFindsEitherForm) {
    struct Case {
        const char* title;
        std::vector<tools::ml::Form> written;
        std::string expected;  // relative to the folder; empty: none
    };
    // The compiled form wins when both are there, even though the package is written first in that
    // row. For a package the result is the model file inside it and not the package folder.
    const Case cases[] = {
        {"compiled", {tools::ml::Form::compiled}, "MelSpectrogram.mlmodelc"},
        {"package", {tools::ml::Form::package}, "MelSpectrogram.mlpackage/Data/com.apple.CoreML/model.mlmodel"},
        {"both", {tools::ml::Form::package, tools::ml::Form::compiled}, "MelSpectrogram.mlmodelc"},
        {"none", {}, ""},
    };
    auto subject = downloader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchFolder folder;
        for (const auto form : c.written) tools::ml::writeMelSpectrogramModel(folder.path(), 80, form);
        const auto found = subject.modelPathIfExists(folder.path(), modelName);
        // Turning both sides into an empty path for "none" lets one comparison cover found and not
        // found.
        EXPECT_EQ(found.value_or(Path()), c.expected.empty() ? Path() : folder.path() / c.expected);
    }
    // A folder that does not exist counts as no model and raises no error.
    EXPECT_EQ(subject.modelPathIfExists(scratch.path() / "absent", modelName), std::nullopt);
    // The lookup works on the disk alone, so no client was made for any of the cases.
    EXPECT_TRUE(recorder.settings().empty());
}

// Answers every resolution itself; resolveModelPath must come here rather than to the base.
class FixedDownloader : public ModelDownloader {
public:
    using ModelDownloader::ModelDownloader;

    Path resolveModel(const std::string& name, const ModelInfo& info, const std::optional<Path>& modelFolder,
                      const std::optional<Path>& downloadBase, bool download,
                      const ModelStateCallback& callback) override {
        // The arguments are joined into one string, with a dash for an absent folder, so a single
        // comparison shows that they arrived and in the right places.
        seen = name + " " + info.description() + " " + modelFolder.value_or("-").string() + " " +
               downloadBase.value_or("-").string() + (download ? " download" : " local");
        // Callers may pass an empty callback, as other tests here do with {}, and calling an empty
        // std::function would throw.
        if (callback) callback(ModelState::downloaded);
        return "/fixed/" + name + ".mlmodelc";
    }

    std::string seen;
};

TEST_F(ModelDownloaderTest, ResolveModelPathDispatchesToTheOverride) {
    FixedDownloader subject(config(), recorder.factory());
    std::vector<ModelState> states;
    EXPECT_EQ(subject.resolveModelPath(modelName, info, Path("/models"), Path("/base"), true,
                                       [&](ModelState s) { states.push_back(s); }),
              "/fixed/MelSpectrogram.mlmodelc");
    EXPECT_EQ(subject.seen, "MelSpectrogram sonara-tiny/v20240930/f16 /models /base download");
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloaded});
    // No client and no request means that the base's own search did not run alongside the
    // override.
    EXPECT_TRUE(recorder.settings().empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelDownloaderTest, DownloadsAGeneratedModelThatLoadsThenFindsItInTheCache) {
    // The real client, as a host would make it.
    ModelDownloader subject(config(), defaultHubClientFactory());
    const auto first = subject.resolveModel(modelName, info, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(first, info.modelFolder(repoFolder()) / "MelSpectrogram.mlmodelc");
    // Loading shows that the downloaded files form a usable model and not merely a folder of the
    // right name. The compute units come from the model info, not from the files.
    const auto model = platform::ml::Model::load(first, info.computeUnits);
    EXPECT_EQ(model->computeUnits(), platform::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(model->config().dimensions.at("n_mels"), 80);
    // At least one request must be counted here; without it the zero counts after the second call
    // would prove nothing about the cache.
    EXPECT_GT(hub.count("hub", "GET") + hub.count("cdn", "GET"), 0u);

    // Forgetting the first call's requests and log lines makes the checks below speak for the
    // second call alone.
    hub.clearRequests();
    log.clear();
    std::vector<ModelState> states;
    // This variant returns the path as a string, and it must name the same place as the first
    // call.
    EXPECT_EQ(subject.resolveModelPath(modelName, info, std::nullopt, std::nullopt, true,
                                       [&](ModelState s) { states.push_back(s); }),
              first.string());
    // The longer prefix picks out the line that reports the find and leaves aside the search and
    // offline lines logged before it.
    EXPECT_EQ(log.lines("[ModelDownloader] Found"),
              std::vector<std::string>{"[ModelDownloader] Found existing MelSpectrogram in cache"});
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloaded});
    EXPECT_EQ(hub.count("hub", "GET") + hub.count("cdn", "GET"), 0u);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace ferrox::testing
