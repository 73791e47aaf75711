/*
 * Runs whole snapshots from a loopback hub into a scratch folder and checks what was requested and
 * what is left on disk. Small files come from the hub, while large ones are fetched from the CDN
 * that a HEAD points to. Next to the files, a .cache folder holds one metadata file for each
 * finished download and a partial file for each interrupted one. Tests switch on a body fault,
 * damage a file or plant something, then run the snapshot again and compare the request log and
 * the folder with what they expect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stop_token>

#include "platform/hub/FileMetadata.h"
#include "platform/hub/HubClient.h"
#include "tests/platform/hub/HubFixture.h"

namespace platform::hub {
namespace {

using loopback::BodyFault;
using loopback::hubErrorOf;
using loopback::modelRepo;
using loopback::readFile;
using loopback::seedFiles;

// These paths are entries 2 and 0 of seedFiles(), and the tests fetch the expected content by
// those indexes. Reordering the seed list would break them.
const std::string tinyWeights = "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors";
const std::string configFile = "config.json";

class SnapshotDownloaderTest : public loopback::HubFixture {
protected:
    // Every seeded file is in the local copy with its content.
    void expectLocalCopyMatchesHub() {
        for (const auto& file : seedFiles()) {
            SCOPED_TRACE(file.path);
            EXPECT_EQ(readFile(repoFolder() / file.path), file.content);
        }
    }

    // Hub file GETs (small files) and CDN GETs (large files).
    std::size_t fileGets() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) {
            // Listing requests have /api/ in their path, so leaving those out counts file
            // transfers on both servers.
            if (request.method == "GET" && request.path.find("/api/") == std::string::npos) ++count;
        }
        return count;
    }

    // The Range header of each file GET, in order.
    std::vector<std::optional<std::string>> fileGetRanges() const {
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : hub.requests()) {
            // A GET without a Range header adds an empty optional, so a whole-file fetch can be
            // told from a resumed one.
            if (request.method == "GET" && request.path.find("/api/") == std::string::npos)
                ranges.push_back(request.range);
        }
        return ranges;
    }

    // The files of the repository's temporary folder, with their sizes.
    std::map<std::string, std::uintmax_t> partialFiles() const {
        std::map<std::string, std::uintmax_t> found;
        const auto folder = repoFolder() / ".cache" / "huggingface" / "incomplete";
        // The folder may not exist yet, and iterating over a missing one would throw.
        if (!std::filesystem::exists(folder)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            found.emplace(entry.path().filename().string(), entry.file_size());
        }
        return found;
    }

    // Returns the names of regular files anywhere below .cache, partial files included. A count
    // equal to the number of downloaded files therefore also shows that no partial file stayed
    // behind.
    std::vector<std::string> metadataFiles() const {
        const auto folder = repoFolder() / ".cache";
        std::vector<std::string> found;
        if (!std::filesystem::exists(folder)) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) found.push_back(entry.path().filename().string());
        }
        return found;
    }
};

TEST_F(SnapshotDownloaderTest, FetchesOnceThenOnlyAsksThenRefetchesWhatChanged) {
    const auto hubClient = client();
    EXPECT_EQ(hubClient.snapshot(modelRepo, "main", {"*"}), repoFolder());
    expectLocalCopyMatchesHub();
    // Small files come from the hub, the two large ones from the CDN the HEAD redirected to.
    EXPECT_EQ(hub.count("cdn", "GET"), 2u);
    // Six file GETs with two on the CDN leave four for the hub. The large files are thus not
    // requested from the hub with a GET first, because the HEAD already gave their CDN address.
    EXPECT_EQ(fileGets(), seedFiles().size());
    EXPECT_EQ(metadataFiles().size(), seedFiles().size());

    // The log is cleared before each run so that the counts below belong to that run alone.
    hub.clearRequests();
    hubClient.snapshot(modelRepo, "main", {"*"});
    EXPECT_EQ(fileGets(), 0u);
    // One HEAD for each file is enough to learn that nothing changed, and the redirects of the
    // large files are not followed.
    EXPECT_EQ(hub.count("hub", "HEAD"), seedFiles().size());
    EXPECT_EQ(hub.count("cdn", "HEAD") + hub.count("cdn", "GET"), 0u);

    hub.putFile(modelRepo, configFile, R"({"name":"sonara","version":"2"})");
    hub.clearRequests();
    hubClient.snapshot(modelRepo, "main", {"*"});
    // Only config.json has new content, so the other five files must not be transferred again.
    EXPECT_EQ(fileGets(), 1u);
    EXPECT_EQ(readFile(repoFolder() / configFile), R"({"name":"sonara","version":"2"})");
    const auto metadata = FileMetadata::read(FileMetadata::location(repoFolder(), configFile));
    ASSERT_TRUE(metadata.has_value());
    // The metadata has to move on to the new etag and commit together with the content.
    EXPECT_EQ(metadata->etag, hub.etag(modelRepo, configFile));
    EXPECT_EQ(metadata->commitHash, hub.commit(modelRepo));
    // Every request was pinned to the commit, not the branch name.
    for (const auto& request : hub.requests()) {
        if (request.path.find("/resolve/") != std::string::npos) {
            EXPECT_NE(request.path.find("/resolve/" + hub.commit(modelRepo) + "/"), std::string::npos) << request.path;
        }
    }
}

TEST_F(SnapshotDownloaderTest, ProgressCountsTheSnapshotsBytesFromTheFirstReport) {
    std::uint64_t seeded = 0;
    for (const auto& file : seedFiles()) seeded += file.content.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;  // bytes completed, bytes in all
    client().snapshot(modelRepo, "main", {"*"},
                      [&](const Progress& p) { reports.emplace_back(p.bytesCompleted(), p.bytesTotal()); });
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // The total must be complete in the first report already. If it grew as files were
        // discovered, the fraction shown to a user could fall.
        EXPECT_EQ(reports[i].second, seeded);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back().first, seeded);
}

TEST_F(SnapshotDownloaderTest, RefetchesALocalCopyThatIsMissingOrOfTheWrongSize) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const Case cases[] = {
        {"deleted", [](const auto& file) { std::filesystem::remove(file); }},
        {"shortened", [](const auto& file) { std::filesystem::resize_file(file, 10); }},
    };
    const auto hubClient = client();
    hubClient.snapshot(modelRepo, "main", {tinyWeights});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file is damaged and its metadata stays, still matching the hub. The downloader
        // therefore has to look at the file's presence and size as well before it skips the
        // transfer.
        c.damage(repoFolder() / tinyWeights);
        hub.clearRequests();
        hubClient.snapshot(modelRepo, "main", {tinyWeights});
        EXPECT_EQ(hub.count("cdn", "GET"), 1u);
        EXPECT_EQ(readFile(repoFolder() / tinyWeights), seedFiles()[2].content);
    }
}

TEST_F(SnapshotDownloaderTest, TokenGoesToTheHubOnlyAndIntoNoMessage) {
    const std::string token = "hf_secretTokenValue";
    hub.requireToken(token);
    // Capturing starts before both clients run, so the text covers the successful download and the
    // refused one.
    testing::internal::CaptureStderr();
    client(token).snapshot(modelRepo, "main", {"*"});
    // Both token values contain TokenValue, so one search in the message and in the captured
    // output covers either of them.
    const auto wrong = hubErrorOf([&] { client("hf_wrongTokenValue").snapshot(modelRepo, "main", {"*"}); });
    const std::string captured = testing::internal::GetCapturedStderr();
    expectLocalCopyMatchesHub();

    std::size_t hubRequests = 0;
    for (const auto& request : hub.requests()) {
        if (request.server == "hub") {
            ++hubRequests;
            EXPECT_TRUE(request.authorization.has_value()) << request.path;
        } else {
            EXPECT_FALSE(request.authorization.has_value()) << request.path;
        }
    }
    // There must be more hub requests than files, since the listing is a request of its own
    // besides those for the files. This also keeps the loop above from passing on an empty log.
    EXPECT_GT(hubRequests, seedFiles().size());
    EXPECT_EQ(hub.count("cdn", "GET"), 2u);
    EXPECT_EQ(wrong.kind(), HubError::Kind::unauthorized);
    EXPECT_EQ(std::string(wrong.what()).find("TokenValue"), std::string::npos) << wrong.what();
    EXPECT_EQ(captured.find("TokenValue"), std::string::npos) << captured;
}

TEST_F(SnapshotDownloaderTest, UnauthorizedWritesNothing) {
    hub.requireToken("hf_needed");
    const auto error = hubErrorOf([&] { client().snapshot(modelRepo, "main", {"*"}); });
    EXPECT_EQ(error.kind(), HubError::Kind::unauthorized);
    EXPECT_EQ(error.status(), 401);
    EXPECT_NE(std::string(error.what()).find(modelRepo), std::string::npos);
    // This rules out files, metadata and partial files alike, as the scratch folder encloses the
    // download base.
    EXPECT_TRUE(scratch.files().empty());
}

TEST_F(SnapshotDownloaderTest, BodiesThatFailACheckLeaveNoFileAndNoMetadataAndARerunCompletes) {
    struct Case {
        const char* name;
        std::string path;
        BodyFault fault;
        HubError::Kind kind;
    };
    // These bodies arrive as a finished transfer with wrong bytes, which is an integrity error. A
    // connection that breaks off is a network error instead, and its partial file is kept for the
    // next run.
    const Case cases[] = {
        {"truncated small file", configFile, BodyFault::truncate, HubError::Kind::integrity},
        {"truncated large file", tinyWeights, BodyFault::truncate, HubError::Kind::integrity},
        {"hash differs", tinyWeights, BodyFault::corrupt, HubError::Kind::integrity},
        {"longer than announced", tinyWeights, BodyFault::oversize, HubError::Kind::integrity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty base, because leftovers of the case before would spoil
        // the check for an empty folder.
        std::filesystem::remove_all(base());
        hub.setBodyFault(c.path, c.fault);
        const auto error = hubErrorOf([&] { client().snapshot(modelRepo, "main", {c.path}); });
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
        // Neither the file, nor its metadata, nor a partial file is left: its bytes are wrong.
        EXPECT_TRUE(scratch.files().empty()) << testing::PrintToString(scratch.files());

        hub.setBodyFault(c.path, BodyFault::none);
        client().snapshot(modelRepo, "main", {c.path});
        // The two files are the download and its metadata.
        EXPECT_EQ(scratch.files().size(), 2u);
        EXPECT_EQ(metadataFiles().size(), 1u);
        EXPECT_EQ(readFile(repoFolder() / c.path),
                  c.path == configFile ? seedFiles()[0].content : seedFiles()[2].content);
    }
}

TEST_F(SnapshotDownloaderTest, ABodyLongerThanAnnouncedIsCutOffAsSoonAsItPassesTheSize) {
    hub.setBodyFault(tinyWeights, BodyFault::oversize);  // 256 MB offered for a file announced much smaller
    const auto error = hubErrorOf([&] { client().snapshot(modelRepo, "main", {tinyWeights}); });
    EXPECT_NE(std::string(error.what()).find("bytes announced"), std::string::npos) << error.what();
    // The transfer ended long before the offer did: what socket buffers held at most.
    EXPECT_LT(hub.oversizeBytesSent(), std::size_t{64} << 20);
    EXPECT_TRUE(scratch.files().empty()) << testing::PrintToString(scratch.files());
}

TEST_F(SnapshotDownloaderTest, AnInterruptedDownloadIsContinuedFromItsPartialFile) {
    struct Case {
        const char* name;
        std::string path;
        std::string content;
        bool hubServesRanges;
    };
    const Case cases[] = {
        {"large file from the CDN", tinyWeights, seedFiles()[2].content, true},
        {"small file from the hub", configFile, seedFiles()[0].content, true},
        // Asked for the rest, it sends the whole file, which replaces the partial one.
        {"hub without ranges", tinyWeights, seedFiles()[2].content, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base());
        hub.setBodyFault(c.path, BodyFault::cut);
        const auto error = hubErrorOf([&] { client().snapshot(modelRepo, "main", {c.path}); });
        EXPECT_EQ(error.kind(), HubError::Kind::network) << error.what();
        EXPECT_FALSE(std::filesystem::exists(repoFolder() / c.path));
        // Where the cut fault ends the body, rounded down: 150,000 of 300,000 bytes for the
        // weights, and 15 of 31 for config.json. The next request must then ask for bytes=15-.
        const auto half = c.content.size() / 2;
        const auto partial = partialFiles();
        ASSERT_EQ(partial.size(), 1u);
        EXPECT_EQ(partial.begin()->second, half);
        // A partial file has a short name of its own, so the length of the remote name does not
        // carry over to it.
        EXPECT_LT(partial.begin()->first.size(), 64u);

        hub.setBodyFault(c.path, BodyFault::none);
        hub.serveRanges(c.hubServesRanges);
        hub.clearRequests();
        std::vector<std::uint64_t> bytesDone;
        client().snapshot(modelRepo, "main", {c.path},
                          [&](const Progress& p) { bytesDone.push_back(p.bytesCompleted()); });
        // Switched back before the checks, because the cases share one hub and an assertion below
        // can leave the test early.
        hub.serveRanges(true);
        // One GET in the whole run, asking for the second half. The hub without ranges gets the
        // same request, since the client learns only from the answer that it will receive the
        // whole file.
        EXPECT_EQ(fileGetRanges(), (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(half) + "-"}));
        EXPECT_EQ(readFile(repoFolder() / c.path), c.content);
        EXPECT_TRUE(partialFiles().empty());
        // The progress starts where the interrupted download stopped.
        ASSERT_FALSE(bytesDone.empty());
        // Bytes completed are computed from a fractional share of the size, so the result may be
        // off by a byte.
        EXPECT_NEAR(static_cast<double>(bytesDone.front()), static_cast<double>(half), 1.0);
    }
}

// Something no download makes at a partial file's name once failed every later download of that file until removed
// by hand. A link is removed without being followed; what cannot be removed safely is stepped around.
TEST_F(SnapshotDownloaderTest, WhatIsPlantedAtAPartialFilesNameNeitherBlocksNorIsFollowed) {
    // Placed beside the download base and not in it, so clearing the base leaves it alone and
    // anything written through a link would show up here.
    const auto outside = base().parent_path() / "outside";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        // True when the planted object is expected to survive the downloads, false when it must be
        // gone.
        bool stays;
    };
    // The links are removed as links. The folder and the FIFO stay and must be bypassed; opening a
    // FIFO can wait without end for a process at its other side, so a careless open would hang the
    // download.
    const Case cases[] = {
        {"link to a file", [&](const auto& at) { std::filesystem::create_symlink(outside / "victim", at); }, false},
        {"link to nowhere", [&](const auto& at) { std::filesystem::create_symlink(outside / "nowhere", at); }, false},
        {"link to a folder", [&](const auto& at) { std::filesystem::create_directory_symlink(outside, at); }, false},
        {"folder", [](const auto& at) { std::filesystem::create_directory(at); }, true},
        {"FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base());
        std::filesystem::remove_all(outside);
        loopback::writeFile(outside / "victim", "not to be touched");
        // The name of the partial file is chosen by the downloader. An interrupted download is run
        // first to find that name out, and then the file is swapped for the planted object.
        hub.setBodyFault(configFile, BodyFault::cut);
        EXPECT_EQ(hubErrorOf([&] { client().snapshot(modelRepo, "main", {configFile}); }).kind(),
                  HubError::Kind::network);
        hub.setBodyFault(configFile, BodyFault::none);
        const auto partial = partialFiles();
        ASSERT_EQ(partial.size(), 1u);
        const auto at = repoFolder() / ".cache" / "huggingface" / "incomplete" / partial.begin()->first;
        std::filesystem::remove(at);
        c.plant(at);

        // The second run shows that an object which stays in place does not block later downloads
        // either.
        for (int run = 0; run < 2; ++run) {
            // With the local copy gone the file has to be fetched again, otherwise the run could
            // finish without touching the partial file's name.
            std::filesystem::remove(repoFolder() / configFile);
            EXPECT_NO_THROW(client().snapshot(modelRepo, "main", {configFile}));
            EXPECT_EQ(readFile(repoFolder() / configFile), seedFiles()[0].content);
        }
        // symlink_status looks at the link itself. A plain exists() would follow it and report a
        // link to nowhere as absent even if it were still there.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(at)), c.stays);
        EXPECT_EQ(readFile(outside / "victim"), "not to be touched");
        // The victim must be the sole entry, so nothing was created through the link to nowhere or
        // the link to the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    }
}

TEST_F(SnapshotDownloaderTest, PartialFilesNoLongerWantedAreRemovedWhenTheRepositoryIsNextDownloaded) {
    const std::string melWeights = "openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors";
    // Each pass interrupts one file, which leaves three partial files. They then take different
    // paths: the weights change on the hub, the mel weights disappear from it and config.json
    // stays as it was.
    for (const auto& path : {tinyWeights, melWeights, configFile}) {
        hub.setBodyFault(path, BodyFault::cut);
        EXPECT_EQ(hubErrorOf([&] { client().snapshot(modelRepo, "main", {path}); }).kind(), HubError::Kind::network);
        hub.setBodyFault(path, BodyFault::none);
    }
    ASSERT_EQ(partialFiles().size(), 3u);
    const auto temporary = repoFolder() / ".cache" / "huggingface" / "incomplete";
    loopback::writeFile(temporary / "0123456789ab.incomplete", "what a crash left of a metadata write");
    const std::string changed = loopback::bytesOf(310'000, 9);
    hub.putFile(modelRepo, tinyWeights, changed, true);
    hub.removeFile(modelRepo, melWeights);

    // Another file's snapshot continues its own, drops those of files gone from the repository and the
    // leftover, and leaves the partial file of a file it does not fetch, of whatever version.
    const auto before = partialFiles();
    client().snapshot(modelRepo, "main", {configFile});
    EXPECT_EQ(readFile(repoFolder() / configFile), seedFiles()[0].content);
    const auto after = partialFiles();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(before.contains(after.begin()->first));
    // Still 150,000 bytes, half of the old content, although the hub now offers a version of
    // 310,000 bytes.
    EXPECT_EQ(after.begin()->second, seedFiles()[2].content.size() / 2);

    // The file changed on the hub: its old bytes are dropped and the new version fetched whole.
    hub.clearRequests();
    client().snapshot(modelRepo, "main", {tinyWeights});
    // A single GET without a Range. Continuing at byte 150,000 would join the start of the old
    // version to the end of the new one.
    EXPECT_EQ(fileGetRanges(), std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(readFile(repoFolder() / tinyWeights), changed);
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(SnapshotDownloaderTest, NamesAsLongAsTheFileSystemTakesAreDownloaded) {
    struct Case {
        std::size_t length;
        bool large;
    };
    // Common file systems limit one name to 255 bytes. At that length no suffix fits, so the
    // temporary and metadata files cannot be named by adding one to the file's own name.
    const Case cases[] = {{240, false}, {240, true}, {255, false}, {255, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.large ? " large" : " small"));
        // The length counts the last path component alone: one letter and length - 1 times n. The
        // differing first letter keeps the large and the small file of one length apart.
        const std::string path = std::string("long/") + (c.large ? "L" : "s") + std::string(c.length - 1, 'n');
        const std::string content = loopback::bytesOf(1000 + c.length, static_cast<std::uint32_t>(c.length));
        hub.putFile(modelRepo, path, content, c.large);
        client().snapshot(modelRepo, "main", {path});
        EXPECT_EQ(readFile(repoFolder() / path), content);
        hub.clearRequests();
        client().snapshot(modelRepo, "main", {path});
        EXPECT_EQ(fileGets(), 0u);  // its metadata was kept too
    }
}

TEST_F(SnapshotDownloaderTest, TemporaryFilesOfInterruptedDownloadsAreRemovedByTheNextOne) {
    const auto folder = (repoFolder() / tinyWeights).parent_path();
    std::filesystem::create_directories(folder);
    // Creates a temporary file beside the target, named after it with a tag, and sets its
    // modification time back by the given age. That time is what separates an abandoned file from
    // one still being written.
    const auto leftover = [&](const char* tag, std::chrono::minutes age) {
        auto file = folder / (".weights.safetensors." + std::string(tag) + ".incomplete");
        std::ofstream(file) << std::string(1000, 'x');
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
        return file;
    };
    const auto abandoned = leftover("000000000001", std::chrono::minutes(60));
    const auto live = leftover("000000000002", std::chrono::minutes(0));  // another download, under way
    // An hour old like the abandoned one, but its name belongs to model.json, so it shows that the
    // cleanup goes by file name as well as by age.
    const auto otherFile = folder / ".model.json.000000000003.incomplete";
    std::ofstream(otherFile) << "x";
    std::filesystem::last_write_time(otherFile, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    client().snapshot(modelRepo, "main", {tinyWeights});
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(otherFile));  // another file's: its own download cleans it
    EXPECT_EQ(readFile(repoFolder() / tinyWeights), seedFiles()[2].content);
}

TEST_F(SnapshotDownloaderTest, UnsafeRemoteNamesRefuseTheSnapshotAndWriteNothing) {
    const char* names[] = {"../escape.txt", "/abs",      "a//b.txt", "dir/./x.txt", "dir/../../x.txt", "win\\x.txt",
                           "ctl\x01.txt",   "trailing/", "."};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A new hub for each name, because a listed name stays in the listing and an earlier bad
        // name would cause the refusal instead of the current one.
        loopback::TestHub hostile;
        hostile.putFile(modelRepo, "fine.txt", "fine");
        hostile.listName(modelRepo, name);
        auto hostileOptions = options();
        hostileOptions.endpoint = hostile.endpoint();
        const auto error = hubErrorOf([&] { HubClient(hostileOptions).snapshot(modelRepo, "main", {"*"}); });
        EXPECT_EQ(error.kind(), HubError::Kind::invalidPath);
        // The names are checked before any file is requested, so even the harmless fine.txt is not
        // fetched. Checking file by file would leave half a snapshot behind.
        EXPECT_EQ(hostile.count("hub", "HEAD") + hostile.count("hub", "GET"), 1u);  // the listing only
        EXPECT_TRUE(scratch.files().empty());
        // Listing without downloading has to refuse too, as a caller could build paths from the
        // names it returns.
        EXPECT_EQ(hubErrorOf([&] { HubClient(hostileOptions).listFiles(modelRepo, "main", {"*"}); }).kind(),
                  HubError::Kind::invalidPath);
    }
    // A name no glob selects is never used, so it does not refuse the snapshot.
    hub.listName(modelRepo, "../escape.txt");
    client().snapshot(modelRepo, "main", {"config.json"});
    EXPECT_EQ(readFile(repoFolder() / configFile), seedFiles()[0].content);
}

TEST_F(SnapshotDownloaderTest, ProgressCountsFilesFillsByBytesAndEndsAtOne) {
    struct Report {
        std::int64_t total;
        double completed;
        double fraction;
    };
    std::vector<Report> reports;
    // The star also matches across slashes, so the first pattern selects the three files below
    // openai_whisper-tiny. With config.json that makes the 4 units expected below.
    client().snapshot(modelRepo, "main", {"*tiny/*", configFile}, [&](const Progress& progress) {
        reports.push_back({progress.totalUnitCount(), progress.completedUnitCount(), progress.fractionCompleted()});
    });
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].total, 4);
        if (i > 0) {
            EXPECT_GE(reports[i].fraction, reports[i - 1].fraction);
            EXPECT_GE(reports[i].completed, reports[i - 1].completed);
        }
    }
    // Compared exactly, since the end must be a true 1.0 and not a sum of shares that comes close
    // to it.
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.back().completed, 4.0);
    // The 300 kB file fills its unit in steps, not at once.
    const bool partial = std::any_of(reports.begin(), reports.end(), [](const Report& r) {
        // The part after the decimal point is the share of unfinished files, so 2.4 completed
        // gives 0.4. The margins keep rounding near a whole number from counting as a step.
        const double share = r.completed - std::floor(r.completed);
        return share > 0.01 && share < 0.99;
    });
    EXPECT_TRUE(partial);

    // Nothing matches: no units, still finished.
    reports.clear();
    client().snapshot(modelRepo, "main", {"absent/*"}, [&](const Progress& progress) {
        reports.push_back({progress.totalUnitCount(), progress.completedUnitCount(), progress.fractionCompleted()});
    });
    // An empty selection still reports once, so a caller waiting for a fraction of 1.0 gets it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].total, 0);
    EXPECT_EQ(reports[0].fraction, 1.0);
}

TEST_F(SnapshotDownloaderTest, StopRequestCancelsTheSnapshotLeavingOnlyAPartialFileToContinue) {
    std::stop_source stop;
    // Stopped before the start, so the snapshot must end without sending even the listing request.
    stop.request_stop();
    EXPECT_EQ(hubErrorOf([&] { client().snapshot(modelRepo, "main", {"*"}, {}, stop.get_token()); }).kind(),
              HubError::Kind::cancelled);
    EXPECT_TRUE(hub.requests().empty());

    std::stop_source midway;
    const auto error = hubErrorOf([&] {
        client().snapshot(
            modelRepo, "main", {tinyWeights},
            [&](const Progress& progress) {
                // The stop is requested from inside the progress callback once some bytes have
                // arrived, which makes the cancellation fall within the transfer of the
                // 300,000-byte file without relying on timing.
                if (progress.completedUnitCount() > 0) midway.request_stop();
            },
            midway.get_token());
    });
    EXPECT_EQ(error.kind(), HubError::Kind::cancelled);
    EXPECT_NE(std::string(error.what()).find(tinyWeights), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / tinyWeights));
    // The one file is the partial file checked next, so no metadata was written for the unfinished
    // download.
    EXPECT_EQ(scratch.files().size(), 1u);
    ASSERT_EQ(partialFiles().size(), 1u);
    // It must hold some bytes, or the next run would have nothing to continue from.
    EXPECT_GT(partialFiles().begin()->second, 0u);
}

}  // namespace
}  // namespace platform::hub
