/*
 * Exercises two lookups against a loopback hub: a model variant name resolved to one repository
 * folder and downloaded, and a device support table fetched, then merged with the built-in one or
 * replaced by it. The fixture tests put files on the hub, call the static Sonara functions with
 * its endpoint and a scratch download base, and compare the local files, the log lines and the
 * hub's request log with what is expected. The hub and the scratch folder live as long as one
 * test, so loops over cases clear the download base or the recorded requests wherever a leftover
 * would change a count. The last two tests use no fixture: one calls an endpoint where nothing
 * listens any more, the other needs no hub.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Sonara.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubError.h"
#include "support/Paths.h"
#include "support/ProcessInfo.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"
#include "tools/ml/TestModelGenerator.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using platform::hub::HubError;
using platform::hub::loopback::ScratchFolder;
using platform::hub::loopback::TestHub;
using Names = std::vector<std::string>;

// The two halves around the slash become two folder levels below the download base, which
// repoFolder() spells out again; change them together.
const std::string repoId = "ferroxinc/sonara-coreml";
// The support tables are keyed by this identifier, so expected values that depend on it are looked
// up at run time instead of being written down.
const std::string& device() { return ferrox::ProcessInfo::hwModel(); }

// A generated model's files, by path inside one model folder; made once.
const std::map<std::string, std::string>& modelFiles() {
    // The contents are read into memory because the scratch folder is local to this lambda and
    // does not outlive it. Being a function static, the map is built on first use and then shared
    // by the tests of the process.
    static const auto files = [] {
        ScratchFolder folder;
        tools::ml::writeMelSpectrogramModel(folder.path(), 80);
        std::map<std::string, std::string> contents;
        for (const auto& file : folder.files())
            contents[file] = platform::hub::loopback::readFile(folder.path() / file);
        return contents;
    }();
    return files;
}

// Keeps the order and the repeats of the log, so comparing the result with a list checks the
// sequence and the number of lines as well as their text.
Names linesStartingWith(const Names& lines, std::string_view prefix) {
    Names found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.starts_with(prefix); });
    return found;
}

// The whole line must be equal; a line that merely contains the text does not count.
bool contains(const Names& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The same built-in table: equal JSON form, known models and default support.
void expectBuiltInTable(const ModelSupportConfig& config) {
    const auto& builtIn = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(config.encode(), builtIn.encode());
    EXPECT_EQ(config.knownModels(), builtIn.knownModels());
    EXPECT_EQ(config.defaultSupport(), builtIn.defaultSupport());
}

// A loopback hub with one model repository and a scratch download base.
class SonaraHubTest : public ::testing::Test {
protected:
    // A model folder: the generated model plus a file naming the folder.
    void publishModel(const std::string& folder) {
        for (const auto& [path, content] : modelFiles()) {
            hub.putFile(repoId, folder + "/" + path, content, path.ends_with(".safetensors"));
        }
        // Published folders share the same model files, so this small file is the one content that
        // tells them apart. It also makes each folder one file larger than modelFiles(), the "+ 1"
        // in the counts below.
        hub.putFile(repoId, folder + "/name.txt", folder);
    }

    // A subfolder of the scratch folder rather than the scratch folder itself, so a test can
    // remove it whole between cases and start again without downloaded files.
    fs::path base() const { return scratch.path() / "huggingface"; }
    fs::path repoFolder() const { return base() / "models" / "ferroxinc" / "sonara-coreml"; }

    // Downloaded files below the repository folder, without the client's own metadata.
    Names localFiles() const {
        Names files;
        // A lookup that fails before downloading leaves no folder, and the recursive iterator
        // would throw on a missing one; the answer is then an empty list.
        if (!fs::exists(repoFolder())) return files;
        for (const auto& entry : fs::recursive_directory_iterator(repoFolder())) {
            const auto relative = entry.path().lexically_relative(repoFolder()).generic_string();
            if (entry.is_regular_file() && !relative.starts_with(".cache/")) files.push_back(relative);
        }
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(files.begin(), files.end());
        return files;
    }

    // GETs of file contents (hub or CDN), listings excluded.
    std::size_t fileGets() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) {
            // Requests with other methods are not counted, so a test can ask for zero file
            // transfers while the client still lists the repository or asks about a file.
            if (request.method == "GET" && !request.path.starts_with("/api/")) ++count;
        }
        return count;
    }

    // Calls share base(), so a second download in one test finds the files of the first unless the
    // test removes them.
    fs::path download(const std::string& variant, const Sonara::DownloadProgressCallback& progress = {}) {
        return Sonara::download(variant, base(), false, repoId, std::nullopt, hub.endpoint(), progress);
    }

    // The name is used as a glob pattern against the listing; the default holds no glob characters
    // and so matches just itself.
    ModelSupportConfig fetchConfig(const std::string& remoteConfigName = "config.json") {
        return Sonara::fetchModelSupportConfig(repoId, base(), std::nullopt, remoteConfigName, hub.endpoint());
    }

    TestHub hub;
    ScratchFolder scratch;
};

class SonaraDownloadTest : public SonaraHubTest {
protected:
    void SetUp() override {
        // The names are chosen to collide. Two folders end in "large-v3_turbo" but one of them
        // contains "openai"; two ending in "large-v2" both do, so no pattern can separate them.
        // "tiny" and "tiny.en" differ only after the searched text, and "odd1" is what "odd[1]"
        // would match as a character class.
        for (const auto* folder : {"openai_whisper-large-v3_turbo", "distil-whisper_distil-large-v3_turbo",
                                   "openai_whisper-large-v3-v20240930_turbo_632MB", "openai_whisper-tiny",
                                   "openai_whisper-tiny.en", "openai_whisper-large-v2",
                                   "openai_whisper-distil-large-v2", "openai_whisper-odd[1]", "openai_whisper-odd1"}) {
            publishModel(folder);
        }
    }

    // The files of one published folder, as they should appear locally.
    static Names folderFiles(const std::string& folder) {
        Names files;
        for (const auto& [path, content] : modelFiles()) files.push_back(folder + "/" + path);
        files.push_back(folder + "/name.txt");
        // Sorted like localFiles(), since the two lists are compared element by element.
        std::sort(files.begin(), files.end());
        return files;
    }

    void expectHolds(const fs::path& local, const std::string& folder) {
        EXPECT_EQ(local, repoFolder() / folder);
        // localFiles() covers the whole repository folder, so a stray file from another model
        // folder fails here too. Two different variants therefore cannot be checked one after the
        // other without removing base() in between.
        EXPECT_EQ(localFiles(), folderFiles(folder));
        for (const auto& [path, content] : modelFiles()) {
            EXPECT_EQ(platform::hub::loopback::readFile(local / path), content) << path;
        }
        EXPECT_EQ(platform::hub::loopback::readFile(local / "name.txt"), folder);
    }
};

TEST_F(SonaraDownloadTest, FindsOneFolderAndFetchesOnlyIt) {
    struct Case {
        std::string variant;
        std::string folder;
        Names searches;  // the patterns searched, in order
        bool multipleFirst;
    };
    const Case cases[] = {
        {"large-v3_turbo", "openai_whisper-large-v3_turbo", {"*large-v3_turbo/*", "*openai*large-v3_turbo/*"}, true},
        {"large-v3-v20240930_turbo_632MB",
         "openai_whisper-large-v3-v20240930_turbo_632MB",
         {"*large-v3-v20240930_turbo_632MB/*"},
         false},
        {"distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo", {"*distil-large-v3_turbo/*"}, false},
        {"tiny", "openai_whisper-tiny", {"*tiny/*"}, false},
        // Taken literally: "[1]" is no character class, so "odd1" does not match.
        {"odd[1]", "openai_whisper-odd[1]", {"*odd\\[1\\]/*"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // Without this the files of the previous case would still be listed by localFiles(), and
        // without clearing the requests the counts below would add up over the cases.
        fs::remove_all(base());
        hub.clearRequests();
        testing::LogCapture log(Logging::LogLevel::debug);

        expectHolds(download(c.variant), c.folder);

        Names searchLines;
        for (const auto& pattern : c.searches) {
            searchLines.push_back("Searching for models matching \"" + pattern + "\" in " + repoId);
        }
        EXPECT_EQ(linesStartingWith(log.lines(), "Searching for models"), searchLines);
        // The ambiguity line quotes the first pattern and must be absent when that pattern was
        // enough, so both outcomes are compared with the flag.
        EXPECT_EQ(contains(log.lines(), "Multiple models found matching \"" + c.searches.front() + "\""),
                  c.multipleFirst);
        EXPECT_TRUE(contains(log.lines(), "Downloading model " + c.folder + "..."));
        for (const auto& request : hub.requests()) {
            // Only requests to the hub server are held to name the chosen folder; requests to the
            // CDN are passed over. Listing requests are left out as well, as they concern the
            // repository and not a folder.
            if (request.server == "hub" && !request.path.starts_with("/api/")) {
                EXPECT_NE(request.path.find("/" + c.folder + "/"), std::string::npos) << request.path;
            }
        }
        // One GET for each generated file and one for name.txt; a higher number would mean a file
        // fetched twice or a file of another folder.
        EXPECT_EQ(fileGets(), modelFiles().size() + 1);
        // The searches and the download share one listing.
        const auto requests = hub.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path.starts_with("/api/models/"); }),
                  1);
    }
}

TEST_F(SonaraDownloadTest, FailsWhenNeitherPatternFindsExactlyOneFolder) {
    struct Case {
        std::string variant;
        std::string message;
        std::string firstPattern;
        bool multipleFirst;
    };
    const Case cases[] = {
        {"medium", "No models found matching \"*openai*medium/*\" in " + repoId, "*medium/*", false},
        {"large-v2", "Multiple models found matching \"*openai*large-v2/*\" in " + repoId, "*large-v2/*", true},
        // Glob characters in the variant are literal, so these name no folder.
        {"tiny*", "No models found matching \"*openai*tiny\\*/*\" in " + repoId, "*tiny\\*/*", false},
        {"[t]iny", "No models found matching \"*openai*\\[t\\]iny/*\" in " + repoId, "*\\[t\\]iny/*", false},
        {"odd?", "No models found matching \"*openai*odd\\?/*\" in " + repoId, "*odd\\?/*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        hub.clearRequests();
        testing::LogCapture log(Logging::LogLevel::debug);
        try {
            download(c.variant);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(linesStartingWith(log.lines(), "Searching for models"),
                  (Names{"Searching for models matching \"" + c.firstPattern + "\" in " + repoId,
                         "Searching for models matching \"*openai*" + c.firstPattern.substr(1) + "\" in " + repoId}));
        EXPECT_EQ(contains(log.lines(), "Multiple models found matching \"" + c.firstPattern + "\""), c.multipleFirst);
        EXPECT_EQ(log.lines().back(), c.message);  // logged before it is thrown
        EXPECT_EQ(hub.count("hub", "GET"), 1u);    // one listing served both searches
        EXPECT_EQ(fileGets(), 0u);
        // A failed lookup must not create the repository folder. No case here downloads anything,
        // so base() needs no clearing between them.
        EXPECT_FALSE(fs::exists(repoFolder()));
    }
}

TEST_F(SonaraDownloadTest, SecondDownloadFetchesNothing) {
    const auto first = download("tiny");
    // Forgets the requests of the first download, so the counts below belong to the second call
    // alone.
    hub.clearRequests();

    const auto second = download("tiny");

    // The files are checked again as well, since fetching nothing is right only if the local copy
    // is still complete.
    expectHolds(second, "openai_whisper-tiny");
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileGets(), 0u);
    EXPECT_EQ(hub.count("cdn", "GET"), 0u);
}

TEST_F(SonaraDownloadTest, ProgressRisesToCompleteOverTheFolderFiles) {
    struct Report {
        double completed;
        std::int64_t total;
        double fraction;
        std::string description;
    };
    // The values are copied out during the callback, so each entry keeps the progress as it stood
    // at that call.
    std::vector<Report> reports;
    testing::LogCapture log(Logging::LogLevel::debug);

    download("large-v3_turbo", [&](const platform::hub::Progress& progress) {
        reports.push_back({progress.completedUnitCount(), progress.totalUnitCount(), progress.fractionCompleted(),
                           progress.description()});
    });

    // The loop below compares neighbours and would pass without checking anything for fewer than
    // two reports. Equal neighbours are allowed: progress may stand still but not fall.
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction) << i;
        EXPECT_GE(reports[i].completed, reports[i - 1].completed) << i;
    }
    // The units are files, not bytes, and the total is known from the first report on. The last
    // report must reach it exactly, with a fraction of exactly 1.0.
    const auto files = static_cast<std::int64_t>(modelFiles().size() + 1);
    for (const auto& report : reports) EXPECT_EQ(report.total, files);
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.back().completed, static_cast<double>(files));
    // Every report is logged before it is passed on.
    Names logged;
    // Progress lines are recognised by " files (" within the text. Their number and order must
    // equal those of the callbacks, so a report that is logged but not passed on, or passed on but
    // not logged, is noticed.
    for (const auto& line : log.lines()) {
        if (line.find(" files (") != std::string::npos) logged.push_back(line);
    }
    ASSERT_EQ(logged.size(), reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(logged[i], reports[i].description) << i;
}

TEST_F(SonaraDownloadTest, RefusesFolderNamesThatLeaveTheRepository) {
    // Each name ends its folder part in "evil", so the search for that variant does find it and
    // the refusal has to come from the path check. The forms are a parent step, a current-folder
    // step, an absolute path and a parent step written with a backslash.
    const std::string names[] = {"../openai_whisper-evil/x", "./openai_whisper-evil/x", "/openai_whisper-evil/x",
                                 "..\\openai_whisper-evil/x"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // A hub of its own for each name keeps the listing at one entry; several names at once
        // would make the search ambiguous and end it before the path check.
        TestHub hostile;
        hostile.listName(repoId, name);
        try {
            Sonara::download("evil", base(), false, repoId, std::nullopt, hostile.endpoint());
            ADD_FAILURE() << "no error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::invalidPath);
        }
        EXPECT_EQ(hostile.count("hub", "GET"), 1u);  // the first listing only
        // This is where "../openai_whisper-evil" would land if it were joined to the repository
        // folder: one level up, beside it.
        EXPECT_FALSE(fs::exists(base() / "models" / "ferroxinc" / "openai_whisper-evil"));
        EXPECT_FALSE(fs::exists(repoFolder()));
    }
}

TEST_F(SonaraDownloadTest, ListingAndTransferErrorsReachTheCaller) {
    // The endpoint belongs to a hub that is destroyed at the end of the block, so nothing answers
    // there and the listing fails with a network error.
    std::string deadEndpoint;
    {
        TestHub gone;
        deadEndpoint = gone.endpoint();
    }
    testing::LogCapture log(Logging::LogLevel::debug);
    try {
        Sonara::download("tiny", base(), false, repoId, std::nullopt, deadEndpoint);
        ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::network);
        EXPECT_EQ(log.lines().back(), error.what());
    }

    // The listing still works here; the body of one file is cut short, so the error comes from the
    // transfer.
    hub.setBodyFault("openai_whisper-tiny/name.txt", platform::hub::loopback::BodyFault::truncate);
    EXPECT_THROW(download("tiny"), HubError);

    hub.requireToken("secret");
    EXPECT_THROW(download("tiny"), HubError);
    // With the fault lifted and the token passed along, the same folder is completed after the
    // failed attempts, so whatever they left on disk does not stand in the way.
    hub.setBodyFault("openai_whisper-tiny/name.txt", platform::hub::loopback::BodyFault::none);
    const auto local = Sonara::download("tiny", base(), true, repoId, "secret", hub.endpoint());
    expectHolds(local, "openai_whisper-tiny");
}

// A support table naming this machine (and "Mac14", shared with a built-in family).
std::string supportFile(const std::string& name, const Names& supported, const std::string& defaultModel) {
    // Joins the names as quoted JSON strings: {"a", "b"} gives "a", "b" and an empty list gives
    // nothing between the brackets.
    std::string list;
    for (const auto& model : supported) list += (list.empty() ? "\"" : ", \"") + model + "\"";
    // The names are pasted in without JSON escaping, so callers must pass text without quotes or
    // backslashes. The "extra" key is one the table has to tolerate, and no "disabled" list is
    // given, which must read as an empty one.
    return R"({"name": ")" + name + R"(", "version": "2", "extra": true, "device_support": [{"chips": "Test",
        "identifiers": [")" +
           device() + R"(", "Mac14"], "models": {"default": ")" + defaultModel + R"(", "supported": [)" + list +
           "]}}]}";
}

TEST_F(SonaraHubTest, MissingSupportFileGivesTheBuiltInTable) {
    // Gives the repository a file, so the listing is not empty and the support file is missing
    // only because no name matches.
    publishModel("openai_whisper-tiny");
    testing::LogCapture log(Logging::LogLevel::info);

    expectBuiltInTable(fetchConfig());
    EXPECT_EQ(Sonara::recommendedRemoteModels(repoId, base(), std::nullopt, "config.json", hub.endpoint()),
              Sonara::recommendedModels());

    const std::string line = "No config files found matching \"config.json\" in " + repoId + ", using fallback";
    // Two calls, two lines: the second call searches again instead of reusing the first answer. A
    // missing file is reported as a fallback and not as an error, hence the check that no failure
    // line appears.
    EXPECT_EQ(linesStartingWith(log.lines(), "No config files found"), (Names{line, line}));
    EXPECT_TRUE(linesStartingWith(log.lines(), "Fetch model support config failed").empty());
    EXPECT_EQ(fileGets(), 0u);
}

TEST_F(SonaraHubTest, UnusableSupportFileGivesTheBuiltInTableAndAnErrorLine) {
    struct Case {
        const char* name;
        std::string body;
        std::string failWith;  // a hub path part answered with 500
        platform::hub::loopback::BodyFault fault = platform::hub::loopback::BodyFault::none;
    };
    // The first three bodies fail in decoding: cut-off JSON, no "device_support" key, and a string
    // where the list of identifiers belongs. The last two carry a valid table, so their failure
    // can come only from the hub.
    const Case cases[] = {
        {"not JSON", "{\"name\": ", ""},
        {"missing key", R"({"name": "sonara-coreml", "version": "1"})", ""},
        {"wrong type", R"({"name": "x", "version": "1", "device_support": [{"identifiers": "Mac14",
                          "models": {"default": "a", "supported": []}}]})",
         ""},
        {"listing fails", supportFile("sonara-coreml", {"a"}, "a"), "/api/"},
        {"transfer fails", supportFile("sonara-coreml", {"a"}, "a"), "", platform::hub::loopback::BodyFault::truncate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A support file left from the previous case could otherwise be used in place of the one
        // put below.
        fs::remove_all(base());
        hub.putFile(repoId, "config.json", c.body);
        // Both faults are set on every round, also when the case has none, so that a fault from
        // the previous case does not carry over.
        hub.failWith(c.failWith.empty() ? 0 : 500, {}, c.failWith);
        hub.setBodyFault("config.json", c.fault);
        testing::LogCapture log(Logging::LogLevel::error);

        expectBuiltInTable(fetchConfig());

        const auto errors = linesStartingWith(log.lines(), "Fetch model support config failed with error: ");
        ASSERT_EQ(errors.size(), 1u);
        // The prefix must be followed by a reason; an error with empty text would leave a line
        // that explains nothing.
        EXPECT_GT(errors.front().size(), std::string("Fetch model support config failed with error: ").size());
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST_F(SonaraHubTest, SupportFileIsMergedWithTheBuiltInTable) {
    publishModel("openai_whisper-tiny");
    hub.putFile(repoId, "config.json", supportFile("sonara-coreml", {"openai_whisper-tiny", "custom"}, "custom"));

    const auto config = fetchConfig();

    const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports();
    // The size stays the same because the fetched entry shares "Mac14" with the built-in entry at
    // index 3 and takes it over: one entry added, one removed. The merged entry stands first.
    ASSERT_EQ(config.deviceSupports().size(), builtIn.size());
    const auto& merged = config.deviceSupports().front();
    EXPECT_EQ(merged.chips, "Test");
    EXPECT_EQ(merged.identifiers, (Names{device(), "Mac14"}));
    EXPECT_EQ(merged.models.defaultModel, "custom");
    Names supported{"openai_whisper-tiny", "custom"};
    // The fetched models come first, in their own order, followed by those of the built-in entry
    // that are not yet in the list; "openai_whisper-tiny" is skipped here because the file already
    // names it.
    for (const auto& name : builtIn[3].models.supported) {
        if (name != "openai_whisper-tiny") supported.push_back(name);
    }
    EXPECT_EQ(merged.models.supported, supported);
    EXPECT_TRUE(merged.models.disabled.empty());
    // Index 3 is absent because that family was merged. Families 0 to 2 move back by one, as the
    // merged entry went in front (0 becomes 1, 2 becomes 3); families 4 and 5 keep their index,
    // since the removed entry makes up for the added one.
    for (const std::size_t family : {0u, 1u, 2u, 4u, 5u}) {
        const auto& kept = config.deviceSupports()[family < 3 ? family + 1 : family];
        EXPECT_EQ(kept.identifiers, builtIn[family].identifiers) << family;
        EXPECT_EQ(kept.models.supported, builtIn[family].models.supported) << family;
    }
    EXPECT_EQ(Sonara::recommendedRemoteModels(repoId, base(), std::nullopt, "config.json", hub.endpoint()),
              config.modelSupport(device()));
    EXPECT_EQ(config.modelSupport(device()).defaultModel, "custom");
    // The support file alone was fetched.
    EXPECT_EQ(localFiles(), Names{"config.json"});
}

TEST_F(SonaraHubTest, SeveralSupportFilesUseTheFirst) {
    // The pattern "*config.json" matches both names, as the star also covers "a/". The listing has
    // "a/config.json" before "config.json", so that one is used and the other is not even
    // downloaded.
    hub.putFile(repoId, "a/config.json", supportFile("first", {"openai_whisper-base"}, "openai_whisper-base"));
    hub.putFile(repoId, "config.json", supportFile("second", {"openai_whisper-tiny"}, "openai_whisper-tiny"));
    testing::LogCapture log(Logging::LogLevel::info);

    const auto config = fetchConfig("*config.json");

    EXPECT_EQ(config.repoName(), "first");
    EXPECT_EQ(config.deviceSupports().size(), 1u);  // "first" is no part of the built-in name: no merge
    EXPECT_EQ(log.lines(), (Names{"Multiple config files found (2): [\"a/config.json\", \"config.json\"]. "
                                  "Using first matching file: a/config.json"}));
    EXPECT_EQ(localFiles(), Names{"a/config.json"});
}

// The listed name is fetched as itself, even when it holds glob characters.
TEST_F(SonaraHubTest, SupportFileIsFetchedByItsListedName) {
    hub.putFile(repoId, "config[1].json", supportFile("bracket", {"openai_whisper-base"}, "openai_whisper-base"));
    hub.putFile(repoId, "config1.json", supportFile("plain", {"openai_whisper-tiny"}, "openai_whisper-tiny"));

    // "[[]" is a character class holding just an opening bracket, so this pattern matches
    // "config[1].json" and not "config1.json". If the listed name were then used as a pattern
    // itself, "[1]" would stand for the digit and the wrong file would be fetched.
    const auto config = fetchConfig("config[[]1].json");

    EXPECT_EQ(config.repoName(), "bracket");
    EXPECT_EQ(localFiles(), Names{"config[1].json"});
}

TEST_F(SonaraHubTest, AvailableModelsAreTheSupportedOnesMatchingAnyPatternOnce) {
    hub.putFile(repoId, "config.json",
                supportFile("own-table",
                            {"openai_whisper-large-v3", "openai_whisper-tiny.en", "openai_whisper-small_216MB",
                             "distil-whisper_distil-large-v3", "openai_whisper-tiny", "openai_whisper-base"},
                            "openai_whisper-tiny"));

    // "openai_whisper-tiny" matches the first two patterns and "openai_whisper-large-v3" the last
    // two, yet each is listed once. The result follows neither the order of the file nor that of
    // the patterns. "openai_whisper-small_216MB" matches "openai_*" and is still left out of the
    // expected list.
    const auto available = Sonara::fetchAvailableModels(repoId, {"*tiny*", "openai_*", "*large-v3"}, base(),
                                                        std::nullopt, "config.json", hub.endpoint());

    EXPECT_EQ(available, (Names{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
                                "distil-whisper_distil-large-v3", "openai_whisper-large-v3"}));
}

TEST(SonaraLookupTest, WithoutTheHubTheBuiltInTableAnswers) {
    std::string deadEndpoint;
    {
        TestHub gone;
        deadEndpoint = gone.endpoint();
    }
    ScratchFolder scratch;
    testing::LogCapture log(Logging::LogLevel::error);
    const auto builtIn = Constants::fallbackModelSupportConfig().modelSupport(device());

    EXPECT_EQ(Sonara::recommendedRemoteModels(repoId, scratch.path(), std::nullopt, "config.json", deadEndpoint),
              builtIn);
    const auto available = Sonara::fetchAvailableModels(repoId, {"*tiny*"}, scratch.path(), std::nullopt, "config.json",
                                                        deadEndpoint);
    // The expected list is put together with the same matching and formatting helpers, since the
    // supported models depend on the machine. The check that it is not empty keeps two empty lists
    // from passing as equal.
    EXPECT_EQ(available, ModelUtilities::formatModelFiles(ferrox::matching(builtIn.supported, "*tiny*")));
    EXPECT_FALSE(available.empty());
    // Each of the two calls tries the hub itself and logs its own failure; neither lets the error
    // reach the caller.
    EXPECT_EQ(linesStartingWith(log.lines(), "Fetch model support config failed with error: ").size(), 2u);
}

TEST(SonaraLookupTest, RecommendedModelsComeFromTheBuiltInTable) {
    testing::LogCapture log(Logging::LogLevel::debug);

    const auto recommended = Sonara::recommendedModels();

    // The device line must come before anything else the lookup logs.
    EXPECT_EQ(log.lines().front(), "Running on " + device());
    EXPECT_EQ(recommended, Constants::fallbackModelSupportConfig().modelSupport(device()));
}

}  // namespace
}  // namespace sonara
