/*
 * Puts a ModelManager into chosen states, runs one public operation on it and checks everything it
 * leaves behind: state changes, error text, loader calls, log lines and the stored model path.
 * Most of the coverage comes from one table, run with a ScriptedLoader that touches neither
 * network nor disk and fails on demand. Smaller tests cover what the table cannot show, such as
 * repeated states, a callback that calls back into the manager, and a retry after a failure. The
 * last test swaps in a loader that really fetches a model from the fixture's hub and loads it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/ml/Model.h"
#include "support/FerroxCoreError.h"
#include "support/ModelFiles.h"
#include "support/ModelManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelHubFixture.h"
#include "tests/support/ScriptedLoader.h"

namespace ferrox::testing {
namespace {

using S = ModelState;
using Change = std::pair<ModelState, ModelState>;

// The order matters: operator<< below uses the enumerator's value as an index into its table of
// names, so a new operation needs a name at the same position.
enum class Operation { download, prewarm, load, unload, ensure };

// Lets PrintToString show the operation by name in a failure trace. It must stay in the same
// namespace as Operation, because GoogleTest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, Operation operation) {
    constexpr const char* names[] = {"downloadModels", "prewarmModels", "loadModels", "unloadModels",
                                     "ensureModelsLoaded"};
    return out << names[static_cast<int>(operation)];
}

// The manager needs a downloader to pass to its loader, but ScriptedLoader ignores that argument,
// so the endpoint given here is never contacted by these tests.
std::shared_ptr<ModelDownloader> unusedDownloader() {
    return std::make_shared<ModelDownloader>(ModelDownloadConfig(std::nullopt, "ferroxinc/sonara-coreml", std::nullopt,
                                                                 std::nullopt, false, "http://127.0.0.1:9", "main"));
}

// Exceptions from the manager pass straight through to the caller, which compares their text with
// the expected error.
void perform(ModelManager& manager, Operation operation) {
    switch (operation) {
        case Operation::download: return manager.downloadModels({});
        case Operation::prewarm: return manager.prewarmModels();
        case Operation::load: return manager.loadModels();
        case Operation::unload: return manager.unloadModels();
        case Operation::ensure: return manager.ensureModelsLoaded();
    }
}

// A manager with its callback recording every change.
struct Recorded {
    // Members are initialised in declaration order, so loader has to stay declared before manager.
    // The manager is built from the member, because the parameter has already been moved from.
    explicit Recorded(std::shared_ptr<ScriptedLoader> scripted)
        : loader(std::move(scripted)), manager(loader, unusedDownloader()) {
        // The callback captures this, so a Recorded must stay where it was built; a copy or a move
        // would leave the callback writing to the old object.
        manager.setModelStateCallback([this](S from, S to) { changes.emplace_back(from, to); });
    }
    std::shared_ptr<ScriptedLoader> loader;
    ModelManager manager;
    std::vector<Change> changes;
};

// These are the complete expected log lines, compared exactly and in order, including the type
// name in brackets.
const std::string started = "[ModelManager] Starting download process...";
const std::string downloadedTo = "[ModelManager] Models downloaded to /downloaded/models";
const std::string folderSet = "[ModelManager] modelFolder is set, skipping download";
const std::string loadedOk = "[ModelManager] Models loaded successfully";
const std::string prewarmedOk = "[ModelManager] Models prewarmed successfully";
const std::string noPath = "No model path available. Call downloadModels() first, or provide modelFolder.";
// The state is given as its display text, not its enumerator name: already("Specialized") is the
// line for a manager in the prewarmed state.
std::string already(const char* state) {
    return std::string("[ModelManager] Models already downloaded (state: ") + state + "), skipping download";
}

// One row of the table. The fields up to operation set the scene and the rest are expectations.
// Rows are filled by position, so inserting or reordering a field means changing every row.
struct Case {
    ModelState start;
    std::optional<std::string> modelPath;     // set before the call
    std::optional<std::string> loaderFolder;  // the loader's modelFolderPath
    // How many of the first downloads throw; 1 makes the first fail and would let a second
    // succeed. loadFailures works the same way for loads and prewarms together.
    int downloadFailures;
    int loadFailures;
    Operation operation;
    // The changes caused by the operation alone, in order. An empty list also means that the
    // manager must still be in the start state afterwards.
    std::vector<Change> changes;
    // The text of the exception the call must throw; empty when it must return normally.
    std::string error;
    // The loader's calls in order, with the path as part of the text, so a row also proves which
    // folder the manager chose.
    std::vector<std::string> loaderCalls;
    std::vector<std::string> logs;
};

// The table is built on the first call and then kept, so the reference stays valid for the rest of
// the run.
const std::vector<Case>& cases() {
    // The two paths differ so that a loader call such as "prewarm /folder" shows whether the path
    // came from the manager or from the loader.
    const std::optional<std::string> given = "/given", folder = "/folder", none;
    const std::string brokenLoad = "[ModelManager] Failed to load models: model broken";
    // Three outcomes are easy to mix up. A loader folder takes an unloaded manager to downloaded
    // in one change, without a download call. A failed prewarm or load falls back to unloaded, not
    // to downloaded: with /given and one failure, prewarm gives downloaded to prewarming to
    // unloaded. A refused call, such as one made while unloading, changes no state and reaches no
    // loader.
    static const std::vector<Case> table = {
        // downloadModels
        // clang-format off
        {S::unloaded, none, none, 0, 0, Operation::download, {{S::unloaded, S::downloading}, {S::downloading, S::downloaded}},
         "", {"download"}, {started, downloadedTo}},
        {S::unloaded, none, folder, 0, 0, Operation::download, {{S::unloaded, S::downloaded}}, "", {}, {folderSet}},
        {S::unloaded, none, none, 1, 0, Operation::download, {{S::unloaded, S::downloading}, {S::downloading, S::unloaded}},
         "hub unreachable", {"download"}, {started, "[ModelManager] Failed to download models: hub unreachable"}},
        // clang-format on
        {S::downloaded, none, none, 0, 0, Operation::download, {}, "", {}, {already("Downloaded")}},
        {S::loaded, none, none, 0, 0, Operation::download, {}, "", {}, {already("Loaded")}},
        // prewarmModels
        // clang-format off
        {S::unloaded, none, none, 0, 0, Operation::prewarm,
         {{S::unloaded, S::downloading}, {S::downloading, S::downloaded}, {S::downloaded, S::prewarming},
          {S::prewarming, S::prewarmed}},
         "", {"download", "prewarm /downloaded/models"}, {started, downloadedTo, prewarmedOk}},
        {S::unloaded, none, none, 1, 0, Operation::prewarm, {{S::unloaded, S::downloading}, {S::downloading, S::unloaded}},
         "hub unreachable", {"download"}, {started, "[ModelManager] Failed to download models: hub unreachable"}},
        {S::downloaded, given, none, 0, 0, Operation::prewarm, {{S::downloaded, S::prewarming}, {S::prewarming, S::prewarmed}},
         "", {"prewarm /given"}, {prewarmedOk}},
        {S::downloaded, none, folder, 0, 0, Operation::prewarm, {{S::downloaded, S::prewarming}, {S::prewarming, S::prewarmed}},
         "", {"prewarm /folder"}, {prewarmedOk}},
        {S::downloaded, given, none, 0, 1, Operation::prewarm, {{S::downloaded, S::prewarming}, {S::prewarming, S::unloaded}},
         "model broken", {"prewarm /given"}, {"[ModelManager] Failed to prewarm models: model broken"}},
        {S::downloaded, none, none, 0, 0, Operation::prewarm, {}, noPath, {}, {}},
        {S::prewarmed, given, none, 0, 0, Operation::prewarm, {}, "", {}, {"[ModelManager] Models already prewarmed, skipping"}},
        // clang-format on
        {S::loaded, given, none, 0, 0, Operation::prewarm, {}, "Cannot prewarm in state: Loaded", {}, {}},
        {S::unloading, given, none, 0, 0, Operation::prewarm, {}, "Cannot prewarm in state: Unloading", {}, {}},
        {S::loading, given, none, 0, 0, Operation::prewarm, {}, "Cannot prewarm in state: Loading", {}, {}},
        {S::prewarming, given, none, 0, 0, Operation::prewarm, {}, "Cannot prewarm in state: Specializing", {}, {}},
        {S::downloading, given, none, 0, 0, Operation::prewarm, {}, "Cannot prewarm in state: Downloading", {}, {}},
        // loadModels
        // clang-format off
        {S::unloaded, none, none, 0, 0, Operation::load,
         {{S::unloaded, S::downloading}, {S::downloading, S::downloaded}, {S::downloaded, S::loading},
          {S::loading, S::loaded}},
         "", {"download", "load /downloaded/models"}, {started, downloadedTo, loadedOk}},
        {S::unloaded, none, folder, 0, 0, Operation::load,
         {{S::unloaded, S::downloaded}, {S::downloaded, S::loading}, {S::loading, S::loaded}}, "", {"load /folder"},
         {folderSet, loadedOk}},
        {S::prewarmed, given, none, 0, 0, Operation::load, {{S::prewarmed, S::loading}, {S::loading, S::loaded}}, "",
         {"load /given"}, {loadedOk}},
        {S::downloaded, given, none, 0, 1, Operation::load, {{S::downloaded, S::loading}, {S::loading, S::unloaded}},
         "model broken", {"load /given"}, {brokenLoad}},
        // clang-format on
        {S::loaded, given, none, 0, 0, Operation::load, {}, "", {}, {"[ModelManager] Models already loaded, skipping"}},
        // The missing path is reported before the state is looked at.
        {S::loaded, none, none, 0, 0, Operation::load, {}, noPath, {}, {}},
        {S::unloading, given, none, 0, 0, Operation::load, {}, "Cannot load in state: Unloading", {}, {}},
        {S::loading, given, none, 0, 0, Operation::load, {}, "Cannot load in state: Loading", {}, {}},
        {S::prewarming, given, none, 0, 0, Operation::load, {}, "Cannot load in state: Specializing", {}, {}},
        {S::downloading, given, none, 0, 0, Operation::load, {}, "Cannot load in state: Downloading", {}, {}},
        // unloadModels
        // clang-format off
        {S::loaded, given, none, 0, 0, Operation::unload, {{S::loaded, S::unloading}, {S::unloading, S::unloaded}}, "",
         {"unload"}, {}},
        {S::prewarmed, given, none, 0, 0, Operation::unload, {{S::prewarmed, S::unloading}, {S::unloading, S::unloaded}},
         "", {"unload"}, {}},
        // clang-format on
        {S::downloaded, given, none, 0, 0, Operation::unload, {}, "", {}, {}},
        {S::loading, given, none, 0, 0, Operation::unload, {}, "", {}, {}},
        {S::unloaded, none, none, 0, 0, Operation::unload, {}, "", {}, {}},
        // ensureModelsLoaded
        // clang-format off
        {S::loaded, none, none, 0, 0, Operation::ensure, {}, "", {}, {}},
        {S::unloaded, none, none, 0, 0, Operation::ensure,
         {{S::unloaded, S::downloading}, {S::downloading, S::downloaded}, {S::downloaded, S::loading},
          {S::loading, S::loaded}},
         "", {"download", "load /downloaded/models"}, {started, downloadedTo, loadedOk}},
        {S::unloaded, none, none, 0, 1, Operation::ensure,
         {{S::unloaded, S::downloading}, {S::downloading, S::downloaded}, {S::downloaded, S::loading},
          {S::loading, S::unloaded}},
         "model broken", {"download", "load /downloaded/models"}, {started, downloadedTo, brokenLoad}},
        {S::prewarmed, given, none, 0, 0, Operation::ensure, {{S::prewarmed, S::loading}, {S::loading, S::loaded}}, "",
         {"load /given"}, {already("Specialized"), loadedOk}},
        {S::loading, given, none, 0, 0, Operation::ensure, {}, "Cannot load in state: Loading", {}, {already("Loading")}},
        // clang-format on
    };
    return table;
}

// Every row gets its own loader and manager, so failure counts, paths and recorded changes cannot
// leak from one row to the next.
TEST(ModelManagerTest, EachStartStateAndOperationGivesItsChangesOrError) {
    for (const auto& c : cases()) {
        // Rows carry no name, so the trace is put together from their inputs, for example
        // "loadModels from Downloaded with a model path failing".
        SCOPED_TRACE(::testing::PrintToString(c.operation) + " from " + ::testing::PrintToString(c.start) +
                     (c.modelPath ? " with a model path" : "") + (c.loaderFolder ? " with a loader folder" : "") +
                     (c.downloadFailures + c.loadFailures > 0 ? " failing" : ""));
        auto loader = std::make_shared<ScriptedLoader>(c.loaderFolder);
        loader->downloadFailures = c.downloadFailures;
        loader->loadFailures = c.loadFailures;
        Recorded recorded(loader);
        auto& manager = recorded.manager;
        // Jumps straight to the start state without any loader work, which is how passing states
        // such as loading can be tested without a second thread.
        manager.setModelState(c.start);
        if (c.modelPath) manager.setModelPath(std::filesystem::path(*c.modelPath));
        // Entering the start state was itself recorded as a change unless it was unloaded, so the
        // list is emptied to leave only what the operation does.
        recorded.changes.clear();
        // Created after the setup, so that it holds only lines logged by the operation.
        LogCapture log;

        std::string error;
        // The manager's own refusals arrive as FerroxCoreError, while a loader's exception must
        // come through with its type unchanged. An exception of another type is not caught here
        // and fails the test.
        try {
            perform(manager, c.operation);
        } catch (const FerroxCoreError& e) {
            EXPECT_EQ(e.kind(), FerroxCoreError::Kind::invalidConfiguration);
            error = e.what();
        } catch (const LoaderError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(recorded.changes, c.changes);
        // The last expected change decides the final state; with no changes the start state must
        // have survived.
        EXPECT_EQ(manager.modelState(), c.changes.empty() ? c.start : c.changes.back().second);
        EXPECT_EQ(loader->calls(), c.loaderCalls);
        EXPECT_EQ(log.lines("[ModelManager]"), c.logs);
        // The path is stored as soon as a download succeeds. It therefore stays /downloaded/models
        // even when the load after it fails and the state returns to unloaded, whereas a failed
        // download leaves the path as it was.
        const bool downloadRan = !c.loaderCalls.empty() && c.loaderCalls.front() == "download" &&
                                 c.downloadFailures == 0;
        // The manager takes over the loader's folder as its own path only when it starts unloaded.
        // Prewarming from downloaded with a loader folder uses /folder for that call, yet
        // modelPath() stays empty.
        const bool folderTaken = c.start == S::unloaded && c.loaderFolder && c.operation != Operation::unload;
        // A finished download wins over the loader's folder, and without either the path set
        // beforehand must be unchanged. Unloading therefore keeps the path: from loaded with
        // /given it is still /given afterwards.
        const auto expectedPath = downloadRan   ? std::optional<std::string>(ScriptedLoader::downloadedPath)
                                  : folderTaken ? c.loaderFolder
                                                : c.modelPath;
        EXPECT_EQ(manager.modelPath(),
                  expectedPath ? std::optional<std::filesystem::path>(*expectedPath) : std::nullopt);
    }
}

// Checks a manager before any operation, then steps it through all eight states to see what it
// reports as available and as loaded.
TEST(ModelManagerTest, FreshManagerAndAvailabilityByState) {
    auto loader = std::make_shared<ScriptedLoader>();
    const auto downloader = unusedDownloader();
    ModelManager manager(loader, downloader);
    EXPECT_EQ(manager.modelState(), S::unloaded);
    EXPECT_EQ(manager.modelPath(), std::nullopt);
    EXPECT_EQ(manager.modelFolder(), std::nullopt);
    EXPECT_FALSE(manager.modelStateCallback());
    EXPECT_EQ(manager.downloader(), downloader);
    EXPECT_EQ(manager.loader(), loader);

    struct Case {
        ModelState state;
        bool available;
        bool loaded;
    };
    // Available is not the same as being ready to run: loading and downloaded count as available
    // too, while prewarmed does not. Loaded is true for one state only.
    const Case cases[] = {
        {S::unloading, false, false},   {S::unloaded, false, false},   {S::loading, true, false},
        {S::loaded, true, true},        {S::prewarming, false, false}, {S::prewarmed, false, false},
        {S::downloading, false, false}, {S::downloaded, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.state));
        manager.setModelState(c.state);
        EXPECT_EQ(manager.isAvailable(), c.available);
        EXPECT_EQ(manager.isLoaded(), c.loaded);
    }
    // modelFolder() reports the loader's folder from the start, before any operation has stored a
    // path.
    EXPECT_EQ(ModelManager(std::make_shared<ScriptedLoader>("/folder"), downloader).modelFolder(),
              std::filesystem::path("/folder"));
}

// Six states are set but three changes arrive: the first unloaded equals the initial state, and
// the second loaded and second prewarmed repeat the state already held.
TEST(ModelManagerTest, OnlyRealChangesReachTheCallback) {
    Recorded recorded(std::make_shared<ScriptedLoader>());
    auto& manager = recorded.manager;
    for (const auto state : {S::unloaded, S::loaded, S::loaded, S::prewarmed, S::prewarmed, S::unloaded}) {
        manager.setModelState(state);
    }
    EXPECT_EQ(recorded.changes,
              (std::vector<Change>{{S::unloaded, S::loaded}, {S::loaded, S::prewarmed}, {S::prewarmed, S::unloaded}}));
    // A null callback switches reporting off, so the change to loaded below must leave the count
    // at three.
    manager.setModelStateCallback(nullptr);
    manager.setModelState(S::loaded);
    EXPECT_EQ(recorded.changes.size(), 3u);
}

// The callback reads the path and replaces itself while the manager is in the middle of
// loadModels. This would hang if the manager called it while holding a non-recursive lock that
// those calls also take.
TEST(ModelManagerTest, TheCallbackMayUseTheManagerAndReplaceItself) {
    ModelManager manager(std::make_shared<ScriptedLoader>(), unusedDownloader());
    std::vector<std::string> seen;
    manager.setModelStateCallback([&](S, S to) {
        // The dash marks a missing path. Downloading is reported without one and Downloaded with
        // one, so the path has to be stored before the change to downloaded is announced.
        seen.push_back(std::string(description(to)) + " " + manager.modelPath().value_or("-").string());
        // Kept as the last statement, so that no capture is read after the running function has
        // been replaced.
        if (to == S::loaded) manager.setModelStateCallback(nullptr);
    });
    manager.loadModels();
    manager.unloadModels();
    // Unloading adds no entries, because the callback removed itself when it saw Loaded.
    EXPECT_EQ(seen, (std::vector<std::string>{"Downloading -", "Downloaded /downloaded/models",
                                              "Loading /downloaded/models", "Loaded /downloaded/models"}));
    EXPECT_FALSE(manager.modelStateCallback());
}

// The single failure is used up by the first call. The second call downloads again although a path
// is already stored, because the state decides and it is back to unloaded.
TEST(ModelManagerTest, AFailedLoadStartsOverWithADownload) {
    auto loader = std::make_shared<ScriptedLoader>();
    loader->loadFailures = 1;
    Recorded recorded(loader);
    EXPECT_THROW(recorded.manager.loadModels(), LoaderError);
    EXPECT_EQ(recorded.manager.modelState(), S::unloaded);
    // Without this, front() below would be the first change of the failed attempt.
    recorded.changes.clear();
    recorded.manager.loadModels();
    EXPECT_EQ(recorded.changes.front(), Change(S::unloaded, S::downloading));
    EXPECT_EQ(recorded.manager.modelState(), S::loaded);
    EXPECT_EQ(loader->calls(),
              (std::vector<std::string>{"download", "load /downloaded/models", "download", "load /downloaded/models"}));
}

// Log lines carry the name of the manager's own type.
class DictationModels : public ModelManager {
public:
    using ModelManager::ModelManager;
};

TEST(ModelManagerTest, LogLinesNameTheDynamicType) {
    DictationModels manager(std::make_shared<ScriptedLoader>("/folder"), unusedDownloader());
    LogCapture log;
    manager.loadModels();
    // Filtering on the bare bracket instead of the class name also catches a line logged under the
    // base class name, which would then break the comparison.
    EXPECT_EQ(log.lines("["), (std::vector<std::string>{"[DictationModels] modelFolder is set, skipping download",
                                                        "[DictationModels] Models loaded successfully"}));
}

// A host loader over the downloader: fetches the generated model from the hub and loads it.
class HubModelLoader : public ModelLoader {
public:
    explicit HubModelLoader(ModelInfo info) : info_(std::move(info)) {}

    // With no folder to offer, the manager has to go through downloadModels.
    std::optional<std::string> modelFolderPath() const override { return std::nullopt; }
    // Returns the folder around the model, since the manager hands that string back to loadModels,
    // which looks the model up in it by name.
    std::string downloadModels(ModelDownloader& downloader, const ProgressCallback&) override {
        // This local is a path and hides the member of the same name; nothing is loaded yet.
        const auto model = downloader.resolveModelPath(modelName, info_, std::nullopt, std::nullopt, true, {});
        return std::filesystem::path(model).parent_path().string();
    }
    // The prewarm flag is ignored, so a prewarm would load the model and keep it just as a load
    // does.
    void loadModels(const std::string& path, bool) override {
        model = platform::ml::Model::load(ModelUtilities::detectModelPath(path, modelName), info_.computeUnits);
    }
    // Drops this loader's reference; the model itself goes away only once no other holder is left.
    void unloadModels() noexcept override { model.reset(); }

    // Public so that the test can see whether a model is held and read its configuration.
    std::shared_ptr<platform::ml::Model> model;

private:
    ModelInfo info_;
};

class ModelManagerHubTest : public ModelHubFixture {};

// Runs the whole chain for real: the manager asks the loader to download, stores the folder it
// returns, and has the model loaded from there.
TEST_F(ModelManagerHubTest, LoadsAModelDownloadedFromTheHub) {
    auto loader = std::make_shared<HubModelLoader>(info);
    ModelManager manager(loader, std::make_shared<ModelDownloader>(config(), defaultHubClientFactory()));
    manager.ensureModelsLoaded();
    // An assertion and not an expectation, because the next line dereferences the model.
    ASSERT_TRUE(loader->model);
    EXPECT_EQ(loader->model->config().dimensions.at("n_mels"), 80);
    EXPECT_EQ(manager.modelPath(), info.modelFolder(repoFolder()));
    manager.unloadModels();
    EXPECT_FALSE(loader->model);
    EXPECT_EQ(manager.modelState(), S::unloaded);
}

}  // namespace
}  // namespace ferrox::testing
