/*
 * Runs ModelDownloader from idle to ready or failed and checks what its subscribers see on the
 * way. The hub tests fetch a generated model from a loopback server into a temporary folder; the
 * other downloader tests pass two functions in place of the download and the load, so that a
 * failure can be put at an exact step. An Observer records phases and fractions, waitFor lets the
 * job proceed until the observer has settled, and the assertions then read the record. Separate
 * tests cover the default storage folder and the clamping of fractions.
 */
#include "app/Model/ModelDownloader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Onboarding/OnboardingState.h"
#include "engine/Utilities/Logging.h"
#include "tests/app/Onboarding/OnboardingFakes.h"
#include "tests/app/QtTestApplication.h"
#include "tests/engine/Core/StageTestModels.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace parlo {
namespace {

namespace fs = std::filesystem;
using Kind = ModelDownloader::Phase::Kind;
using platform::hub::loopback::BodyFault;
using platform::hub::loopback::TestHub;
using testing::AppLogCapture;
using testing::InstalledPermissions;
using testing::qtApplication;
using testing::waitFor;

const std::string modelName = "large-v3-v20240930_turbo_632MB";
// Has to stay below modelName: globals of one source file are initialised in the order they are
// written. The result is openai_whisper-large-v3-v20240930_turbo_632MB, the folder on the hub and
// the last part of the path on disk.
const std::string folderName = "openai_whisper-" + modelName;

// What subscribers saw, in order: each phase with the fraction published at that moment.
struct Observer {
    // Subscribing delivers the current phase at once, so seen has an entry when the constructor
    // returns. The callbacks capture this, so an Observer must stay where it was built.
    explicit Observer(ModelDownloader& downloader) : downloader_(downloader) {
        phases_ = downloader.phase.subscribe([this](const ModelDownloader::Phase& phase) {
            seen.push_back({phase, downloader_.fractionCompleted.value()});
        });
        fractions_ = downloader.fractionCompleted.subscribe([this](double f) { fractions.push_back(f); });
    }
    // Reads the last entry, so seen must not be empty; a test that clears it has to check for that
    // before calling.
    bool settled() const { return seen.back().first.kind == Kind::ready || seen.back().first.kind == Kind::failed; }
    std::vector<Kind> kinds() const {
        std::vector<Kind> kinds;
        for (const auto& [phase, fraction] : seen) kinds.push_back(phase.kind);
        return kinds;
    }

    std::vector<std::pair<ModelDownloader::Phase, double>> seen;
    std::vector<double> fractions;

private:
    ModelDownloader& downloader_;
    // Declared after the vectors that the callbacks fill, so that the subscriptions are destroyed
    // before them.
    Subscription phases_, fractions_;
};

// The engine-wide log threshold, restored after each test (every engine built sets it).
class ModelDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { qtApplication(); }
    void TearDown() override { sonara::Logging::shared().setLogLevel(logLevel_); }

private:
    // Read when the fixture object is constructed, before SetUp and the test body, so it holds the
    // level from before this test built an engine.
    sonara::Logging::LogLevel logLevel_ = sonara::Logging::shared().logLevel();
};

// A hub serving a generated tiny model, with its tokenizer, as the app's model variant.
class ModelDownloaderHubTest : public ModelDownloaderTest {
protected:
    void SetUp() override {
        ModelDownloaderTest::SetUp();
        const auto& models = sonara::testing::StageTestModels::shared().folder.path();
        for (const auto& entry : fs::recursive_directory_iterator(models)) {
            if (!entry.is_regular_file()) continue;
            serve(fs::relative(entry.path(), models).string(), platform::hub::loopback::readFile(entry.path()), true);
        }
        // The tokenizer files are served from the model's own folder, so the downloader has to
        // fetch them along with the weights, and their sizes count in bytes.
        const fs::path tokenizer = fs::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny";
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
            serve(name, platform::hub::loopback::readFile(tokenizer / name), false);
    }
    void serve(const std::string& path, std::string content, bool large) {
        // The size is taken before the content is moved away. The sum is compared with the
        // reported total, so a path served twice would make it too large.
        bytes += content.size();
        hub.putFile(ModelSource::defaultRepo, folderName + "/" + path, std::move(content), large);
    }
    ModelSource source() const { return {ModelSource::defaultRepo, hub.endpoint(), base.path()}; }
    fs::path expectedFolder() const { return base.path() / "models" / ModelSource::defaultRepo / folderName; }
    // Every file under the download base.
    std::vector<std::string> filesOnDisk() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(base.path())) {
            // Relative paths, so that the name of the temporary folder itself can't match when a
            // test searches for a fragment such as .incomplete.
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), base.path()).string());
        }
        return files;
    }

    TestHub hub;
    parlo::testing::TestFolder base;
    std::uint64_t bytes = 0;
};

TEST_F(ModelDownloaderHubTest, DownloadsLoadsAndReportsEachStep) {
    // The capture starts before the downloader exists, so that the begin line is the first one it
    // holds.
    AppLogCapture log;
    ModelDownloader downloader(modelName, source());
    Observer observer(downloader);
    std::vector<std::pair<std::int64_t, std::int64_t>> byteReports;
    auto bytesSeen = downloader.bytesDownloaded.subscribe(
        [&](std::int64_t done) { byteReports.emplace_back(done, downloader.bytesTotal.value()); });
    downloader.run();
    ASSERT_TRUE(waitFor([&] { return observer.settled(); }, std::chrono::seconds(60)));
    // Comparing the whole list also rules out a repeated or skipped phase.
    EXPECT_EQ(observer.kinds(), (std::vector<Kind>{Kind::idle, Kind::downloading, Kind::loading, Kind::ready}))
        << observer.seen.back().first.message;
    EXPECT_EQ(downloader.modelFolder(), expectedFolder());
    EXPECT_TRUE(std::is_sorted(observer.fractions.begin() + 2, observer.fractions.end()));  // after the reset to 0
    EXPECT_EQ(downloader.fractionCompleted.value(), 1.0);
    EXPECT_EQ(downloader.bytesTotal.value(), static_cast<std::int64_t>(bytes));
    EXPECT_EQ(downloader.bytesDownloaded.value(), static_cast<std::int64_t>(bytes));
    // More than two reports show that progress arrives during the download, not just at its start
    // and end. Equal neighbours are allowed below, a falling count is not.
    ASSERT_GT(byteReports.size(), 2u);
    for (std::size_t i = 1; i < byteReports.size(); ++i) EXPECT_GE(byteReports[i].first, byteReports[i - 1].first);
    const auto lines = log.lines();
    EXPECT_EQ(lines.front(), "model: download begin: " + modelName);
    EXPECT_EQ(lines.back(), "model: model fully loaded");
}

TEST_F(ModelDownloaderHubTest, ABrokenDownloadFailsWithAMessageAndWritesNothingHalfWay) {
    struct Case {
        const char* name;
        std::function<void(TestHub&)> breakIt;
    };
    const std::string weights = folderName + "/TextDecoder.mlmodelc/weights.safetensors";
    const Case cases[] = {
        {"missing file", [](TestHub& hub) { hub.failWith(404, "EntryNotFound", "TextDecoder.mlmodelc/weights"); }},
        {"truncated file", [&](TestHub& hub) { hub.setBodyFault(weights, BodyFault::truncate); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt(hub);
        ModelDownloader downloader(modelName, source());
        Observer observer(downloader);
        downloader.run();
        ASSERT_TRUE(waitFor([&] { return observer.settled(); }, std::chrono::seconds(60)));
        const auto& last = observer.seen.back().first;
        EXPECT_EQ(last.kind, Kind::failed);
        EXPECT_NE(last.message.find("TextDecoder.mlmodelc/weights.safetensors"), std::string::npos) << last.message;
        EXPECT_EQ(downloader.modelFolder(), std::nullopt);
        // Neither the finished file nor a partial one may remain. A truncated body is thus treated
        // differently from BodyFault::cut in the next test, whose first half is kept and
        // continued.
        for (const auto& file : filesOnDisk()) {
            EXPECT_EQ(file.find("TextDecoder.mlmodelc/weights"), std::string::npos) << file;
            EXPECT_EQ(file.find(".incomplete"), std::string::npos) << file;
        }
        // The cases share one hub, so each ends by lifting its fault; a leftover 404 would make
        // the second case fail for the first one's reason.
        hub.failWith(0);
        hub.setBodyFault(weights, BodyFault::none);
    }
}

// The next launch's downloader, or the onboarding's "Try again" on the same one: either continues the file
// where the cut left it.
TEST_F(ModelDownloaderHubTest, AnotherRunAfterAnInterruptedDownloadContinuesWhereItStopped) {
    // With the permissions granted, two advances are enough to reach the download page.
    InstalledPermissions permissions;
    permissions->grantAll();
    const std::string weights = folderName + "/TextDecoder.mlmodelc/weights.safetensors";
    // Needed to work out where the cut falls, which is half of this size: for 1001 bytes the
    // integer division gives 500, and the next request has to ask for bytes=500-.
    const auto weightsSize = platform::hub::loopback::readFile(
                                 sonara::testing::StageTestModels::shared().folder.path() / "TextDecoder.mlmodelc" /
                                 "weights.safetensors")
                                 .size();
    struct Case {
        const char* name;
        bool relaunch;  // else the onboarding's button on the page that shows the failure
    };
    for (const auto& c : {Case{"the next launch", true}, Case{"Try again", false}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves a complete model behind, and the second has to start without one
        // for its download to be cut. On the first round the folder is not there yet, which
        // remove_all accepts.
        fs::remove_all(base.path() / "models");
        hub.setBodyFault(weights, BodyFault::cut);
        auto downloader = std::make_unique<ModelDownloader>(modelName, source());
        auto onboarding = std::make_unique<OnboardingState>(*downloader);
        onboarding->advance();
        onboarding->advance();  // the download page starts the job
        ASSERT_TRUE(waitFor([&] { return downloader->phase.value().kind == Kind::failed; }, std::chrono::seconds(60)));
        hub.setBodyFault(weights, BodyFault::none);
        // Forgets the interrupted run's requests, so that the ranges collected below belong to the
        // second run.
        hub.clearRequests();

        if (c.relaunch) {
            // The onboarding was built on the old downloader, so it goes before that downloader is
            // replaced.
            onboarding.reset();
            downloader = std::make_unique<ModelDownloader>(modelName, source());
            downloader->run();
        } else {
            onboarding->advance();
        }
        // Attached after the second run was started, so the phase must have left failed by then:
        // an observer that is handed the old failure would count as settled at once.
        Observer observer(*downloader);
        ASSERT_TRUE(waitFor([&] { return observer.settled(); }, std::chrono::seconds(60)));
        EXPECT_EQ(observer.seen.back().first.kind, Kind::ready) << observer.seen.back().first.message;
        std::vector<std::optional<std::string>> weightRanges;
        for (const auto& request : hub.requests()) {
            if (request.method == "GET" && request.path == "/blobs/" + hub.etag(ModelSource::defaultRepo, weights)) {
                weightRanges.push_back(request.range);
            }
        }
        // One element says two things: the weights were requested once, and from the middle. A
        // restart from the beginning would show up as an entry without a range.
        EXPECT_EQ(weightRanges,
                  std::vector<std::optional<std::string>>{"bytes=" + std::to_string(weightsSize / 2) + "-"});
        // The bytes kept from the first run count too, so this is the size of the whole model
        // although half of the weights was not sent again.
        EXPECT_EQ(downloader->bytesDownloaded.value(), static_cast<std::int64_t>(bytes));
        for (const auto& file : filesOnDisk()) EXPECT_EQ(file.find(".incomplete"), std::string::npos) << file;
        if (onboarding) {
            EXPECT_EQ(onboarding->step.value(), OnboardingState::Step::done);
        }
    }
}

TEST_F(ModelDownloaderTest, ARunAfterAFailureShowsTheOldFractionUntilItResets) {
    int runs = 0;
    ModelDownloader downloader(
        modelName,
        [&](const std::string&, const ModelDownloader::ProgressCallback& progress) -> fs::path {
            // Without sizes each file weighs the same, so 42 finished files of 100 give 0.42. The
            // exception ends the first run there; the second returns without reporting progress.
            if (++runs == 1) {
                platform::hub::Progress reached(100);
                for (std::size_t i = 0; i < 42; ++i) reached.advance(i, 1.0);
                progress(reached);
                throw std::runtime_error("connection reset");
            }
            return "/models/x";
        },
        [](const fs::path&) {});
    Observer observer(downloader);
    downloader.run();
    ASSERT_TRUE(waitFor([&] { return observer.settled(); }));
    EXPECT_EQ(observer.seen.back().first, ModelDownloader::Phase::failed("connection reset"));
    EXPECT_DOUBLE_EQ(downloader.fractionCompleted.value(), 0.42);
    // The same observer is emptied instead of building a new one, which would be handed the old
    // failed phase as its first entry.
    observer.seen.clear();
    observer.fractions.clear();
    downloader.run();
    // seen stays empty until the new run publishes a phase, and settled() reads its last entry, so
    // the emptiness check has to come first.
    ASSERT_TRUE(waitFor([&] { return !observer.seen.empty() && observer.settled(); }));
    ASSERT_GE(observer.seen.size(), 1u);
    EXPECT_EQ(observer.seen.front().first.kind, Kind::downloading);
    // The phase changes before the fraction is reset: a subscriber told of downloading still reads
    // 0.42, and 0 follows as the first fraction of the new run.
    EXPECT_DOUBLE_EQ(observer.seen.front().second, 0.42);
    ASSERT_FALSE(observer.fractions.empty());
    EXPECT_EQ(observer.fractions.front(), 0.0);
    EXPECT_EQ(observer.kinds().back(), Kind::ready);
}

TEST_F(ModelDownloaderTest, TheFractionFollowsTheBytesOnceTheirSizesAreKnown) {
    // A large weights file and two small files: two files of three are in place, but few of the bytes.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;
        double fraction;
    };
    // With sizes the two small files make 20 of 1020 bytes, about 0.02; without sizes they are two
    // of three files, about 0.67.
    const Case cases[] = {{"sizes known", {1000, 10, 10}, 20.0 / 1020.0}, {"sizes unknown", {}, 2.0 / 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDownloader downloader(
            modelName,
            [&](const std::string&, const ModelDownloader::ProgressCallback& progress) -> fs::path {
                platform::hub::Progress files(3, c.sizes);
                files.advance(1, 1.0);
                files.advance(2, 1.0);
                progress(files);
                // Failing here leaves the last reported fraction in place to be read; a completed
                // run would end at 1.
                throw std::runtime_error("stopped here");
            },
            [](const fs::path&) {});
        Observer observer(downloader);
        downloader.run();
        ASSERT_TRUE(waitFor([&] { return observer.settled(); }));
        EXPECT_DOUBLE_EQ(downloader.fractionCompleted.value(), c.fraction);
    }
}

TEST_F(ModelDownloaderTest, ALoadFailureKeepsTheDownloadedFolder) {
    // The download returns a folder and the load throws, so the failure comes after Kind::loading.
    // The path is kept, whereas a failed download leaves modelFolder() empty.
    ModelDownloader downloader(
        modelName, [](const std::string&, const ModelDownloader::ProgressCallback&) { return fs::path("/models/x"); },
        [](const fs::path&) { throw std::runtime_error("weights are corrupt"); });
    Observer observer(downloader);
    downloader.run();
    ASSERT_TRUE(waitFor([&] { return observer.settled(); }));
    EXPECT_EQ(observer.kinds(), (std::vector<Kind>{Kind::idle, Kind::downloading, Kind::loading, Kind::failed}));
    EXPECT_EQ(observer.seen.back().first.message, "weights are corrupt");
    EXPECT_EQ(downloader.modelFolder(), fs::path("/models/x"));
    // Failures with different messages are different phases.
    EXPECT_NE(ModelDownloader::Phase::failed("a"), ModelDownloader::Phase::failed("b"));
}

TEST_F(ModelDownloaderTest, ModelsAreKeptInTheDesktopsDocumentsFolder) {
    parlo::testing::TestFolder home;
    // $HOME in the value has to be expanded, so the first case ends in Dokumente under the
    // temporary home. The file stays in place for the second case, where the environment variable
    // has to win over it.
    home.write(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    struct Case {
        const char* name;
        const char* documents;  // $XDG_DOCUMENTS_DIR, or none
        fs::path base;
    };
    const Case cases[] = {
        {"localised in user-dirs.dirs", nullptr, home.path() / "Dokumente" / "huggingface"},
        {"set in the environment", "/srv/docs", fs::path("/srv/docs") / "huggingface"},
    };
    // qgetenv returns a null array for an unset variable and an empty one for a variable set to
    // nothing; restore needs that difference to unset the first and keep the second.
    const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME"),
                     savedDocuments = qgetenv("XDG_DOCUMENTS_DIR");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    // If this were set, the user's directories would be looked up there and not in .config under
    // the temporary home.
    qunsetenv("XDG_CONFIG_HOME");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.documents) qputenv("XDG_DOCUMENTS_DIR", c.documents);
        else qunsetenv("XDG_DOCUMENTS_DIR");
        // An EXPECT, since a failed ASSERT would leave the test before the environment is
        // restored, and later tests in this process would see the temporary home.
        EXPECT_EQ(modelDownloadBase(), c.base);
    }
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    };
    restore("HOME", savedHome);
    restore("XDG_CONFIG_HOME", savedConfig);
    restore("XDG_DOCUMENTS_DIR", savedDocuments);
}

// Finite values outside the range go to the nearer end, -0.1 to 0 and 1.5 to 1. Infinity gives 0
// like NaN, so it is not treated as a large number that clamps to 1.
TEST(ClampedFractionTest, PublishesOnlyFiniteValuesWithinZeroAndOne) {
    const std::pair<double, double> cases[] = {{0.42, 0.42},        {-0.1, 0.0},     {1.5, 1.0},
                                               {std::nan(""), 0.0}, {INFINITY, 0.0}, {1.0, 1.0}};
    for (const auto& [given, published] : cases) EXPECT_EQ(clampedFraction(given), published) << given;
}

}  // namespace
}  // namespace parlo
