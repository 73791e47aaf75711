/*
 * Drives the hub client against a loopback hub that can be told to fail, stall or pad its answers,
 * and checks the files on disk as well as the requests the hub received. A snapshot lists the
 * repository, filters the names by globs, checks count and free space, and then downloads; several
 * tests count requests to show that a refusal came before the next step. Later tests cover offline
 * use, default settings taken from the environment, and reading tokenizer files from a local
 * folder.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "platform/hub/HubClient.h"
#include "tests/platform/hub/HubFixture.h"

namespace platform::hub {
namespace {

using loopback::hubErrorOf;
using loopback::modelRepo;
using loopback::readFile;
using loopback::writeFile;
using Clock = std::chrono::steady_clock;

class HubClientTest : public loopback::HubFixture {};

TEST_F(HubClientTest, ListsTheFilesThatMatchAnyGlobWithFnmatchRules) {
    struct Case {
        std::vector<std::string> globs;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> all = {
        "config.json",
        "notes/a file+name%.txt",
        "openai_whisper-base/TextDecoder.mlmodelc/model.json",
        "openai_whisper-tiny/AudioEncoder.mlmodelc/model.json",
        "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors",
        "openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors",
    };
    // No glob at all means the same as "*". Several globs form a union, and a glob that matches
    // nothing gives an empty list, not an error.
    const Case cases[] = {
        {{}, all},
        {{"*"}, all},
        // '*' crosses '/': the whole folder below one level.
        {{"*tiny/*"},
         {"openai_whisper-tiny/AudioEncoder.mlmodelc/model.json",
          "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors",
          "openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors"}},
        {{"config.json"}, {"config.json"}},
        {{"*.json", "notes/*"},
         {"config.json", "notes/a file+name%.txt", "openai_whisper-base/TextDecoder.mlmodelc/model.json",
          "openai_whisper-tiny/AudioEncoder.mlmodelc/model.json"}},
        {{"*openai*base/*"}, {"openai_whisper-base/TextDecoder.mlmodelc/model.json"}},
        {{"openai_whisper-small/*"}, {}},
    };
    const auto hubClient = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.globs));
        auto listed = hubClient.listFiles(modelRepo, "main", c.globs);
        // The order of the listing is not part of what is checked, so it is sorted before the
        // comparison.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, c.expected);
    }
}

TEST_F(HubClientTest, HubFailuresAreTypedErrorsNamingTheRepository) {
    struct Case {
        const char* name;
        std::function<void(loopback::TestHub&)> arrange;
        std::string repo;
        std::string revision;
        HubError::Kind kind;
        long status;
        std::string errorCode;
    };
    // The kind comes from the status, with the hub's own error code kept beside it: 401 and 403
    // both become unauthorized, and the two 404 cases differ in their code alone.
    const Case cases[] = {
        {"token required", [](auto& h) { h.requireToken("secret"); }, modelRepo, "main", HubError::Kind::unauthorized,
         401, ""},
        {"unknown repository", [](auto&) {}, "ferroxinc/absent", "main", HubError::Kind::notFound, 404, "RepoNotFound"},
        {"unknown revision", [](auto&) {}, modelRepo, "v9", HubError::Kind::notFound, 404, "RevisionNotFound"},
        {"server error", [](auto& h) { h.failWith(500); }, modelRepo, "main", HubError::Kind::httpStatus, 500, ""},
        {"gated", [](auto& h) { h.failWith(403, "GatedRepo"); }, modelRepo, "main", HubError::Kind::unauthorized, 403,
         "GatedRepo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the shared hub for this case; the end of the loop body undoes it.
        c.arrange(hub);
        const auto error = hubErrorOf([&] { client().listFiles(c.repo, c.revision, {"*"}); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.errorCode(), c.errorCode);
        EXPECT_NE(std::string(error.what()).find(c.repo), std::string::npos) << error.what();
        // Both switches are reset whichever one the case used, so the next case starts from a hub
        // that answers normally.
        hub.requireToken(std::nullopt);
        hub.failWith(0);
    }
}

TEST_F(HubClientTest, AListingHeavierThanAnyRealOneIsRefused) {
    // The padding alone is as large as the limit, so the listing around it takes the answer over.
    hub.padListing(modelRepo, HubClient::maxAnswerBytes);
    const auto error = hubErrorOf([&] { client().listFiles(modelRepo, "main", {"*"}); });
    EXPECT_EQ(error.kind(), HubError::Kind::invalidData);
    EXPECT_NE(std::string(error.what()).find("larger than 8 MB"), std::string::npos) << error.what();
    hub.padListing(modelRepo, HubClient::maxAnswerBytes / 2);  // heavy but possible: still read
    EXPECT_FALSE(client().listFiles(modelRepo, "main", {"*"}).empty());
}

TEST_F(HubClientTest, ASnapshotOfMoreFilesThanAnyRealOneIsRefusedBeforeAnyRequestForThem) {
    // The loop includes its upper bound, so it registers 1001 names, one more than a snapshot
    // takes.
    for (std::size_t i = 0; i <= HubClient::maxSnapshotFiles; ++i) hub.listName(modelRepo, "many/" + std::to_string(i));
    const auto hubClient = client();
    // Forgets what came before, so that the count below covers this snapshot alone.
    hub.clearRequests();
    const auto error = hubErrorOf([&] { hubClient.snapshot(modelRepo, "main", {"many/*"}); });
    EXPECT_EQ(error.kind(), HubError::Kind::invalidData);
    EXPECT_STREQ(error.what(),
                 "Too many files for ferroxinc/sonara-coreml: the snapshot would hold 1001, at most 1000 "
                 "are taken");
    EXPECT_EQ(hub.requests().size(), 1u);  // the listing
    EXPECT_TRUE(scratch.files().empty());
    // The listing itself stays readable, and a snapshot of fewer of its files goes on.
    EXPECT_EQ(hubClient.listFiles(modelRepo, "main", {"many/*"}).size(), HubClient::maxSnapshotFiles + 1);
    // The limit applies to the files the globs select and not to the repository: it still lists
    // over a thousand names, and one of them is taken.
    hubClient.snapshot(modelRepo, "main", {"config.json"});
    EXPECT_EQ(readFile(repoFolder() / "config.json"), loopback::seedFiles()[0].content);
}

TEST_F(HubClientTest, ASnapshotLargerThanTheFreeSpaceIsRefusedBeforeAnyWrite) {
    // The exact number of bytes a full snapshot needs, which lets the cases sit right at the
    // boundary.
    std::uint64_t seeded = 0;
    for (const auto& file : loopback::seedFiles()) seeded += file.content.size();
    struct Case {
        const char* name;
        std::uint64_t free;
        bool refused;
    };
    // Free space equal to the need is enough; one byte less is refused. Zero stands here for an
    // answer that is not known, and that does not block the snapshot.
    const Case cases[] = {
        {"a byte short", seeded - 1, true},
        {"just enough", seeded, false},
        {"unknown", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case downloaded, so each case starts without a local copy.
        std::filesystem::remove_all(base());
        auto limited = options();
        std::vector<std::filesystem::path> asked;
        // Replaces the question to the file system with the case's number and records which folder
        // was asked about.
        limited.freeSpace = [&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
            asked.push_back(folder);
            if (c.free == 0) return std::nullopt;
            return c.free;
        };
        hub.clearRequests();
        if (!c.refused) {
            HubClient(limited).snapshot(modelRepo, "main", {"*"});
            EXPECT_EQ(readFile(repoFolder() / "config.json"), loopback::seedFiles()[0].content);
            continue;
        }
        const auto error = hubErrorOf([&] { HubClient(limited).snapshot(modelRepo, "main", {"*"}); });
        EXPECT_EQ(error.kind(), HubError::Kind::io);
        // Both sizes round to 361.4 KiB although they differ by one byte, so the message has to
        // carry the exact bytes to make sense.
        EXPECT_EQ(std::string(error.what()),
                  "Not enough free space for ferroxinc/sonara-coreml: its files need 361.4 KiB (" +
                      std::to_string(seeded) + " bytes), " + repoFolder().string() + " has 361.4 KiB (" +
                      std::to_string(seeded - 1) + " bytes) free");
        // Asked once, and about the repository's own folder, which does not exist at that moment.
        EXPECT_EQ(asked, std::vector<std::filesystem::path>{repoFolder()});
        EXPECT_EQ(hub.count("hub", "GET") + hub.count("cdn", "GET"), 1u);  // the listing
        EXPECT_TRUE(scratch.files().empty());
    }
    // What the file system says, for a folder that does not exist yet.
    std::filesystem::remove_all(base());
    hub.clearRequests();
    client().snapshot(modelRepo, "main", {"*"});
    // The two downloads from the CDN show that the real free space was found and the snapshot went
    // ahead.
    EXPECT_EQ(hub.count("cdn", "GET"), 2u);
}

TEST_F(HubClientTest, ASnapshotFromAListingAsksForNoOtherListing) {
    const auto hubClient = client();
    const auto listing = hubClient.listing(modelRepo);
    EXPECT_EQ(listing.commit, hub.commit(modelRepo));
    // Filtering a listing in hand gives the same names in the same order as asking the client for
    // them.
    EXPECT_EQ(HubClient::matching(listing.files, {"*tiny/*"}), hubClient.listFiles(modelRepo, "main", {"*tiny/*"}));
    hub.clearRequests();
    hubClient.snapshot(listing, {"*tiny/*"});
    // Listing requests go to a path with "/api/" in it; the downloads must manage without one,
    // because the listing already holds the commit and the names.
    for (const auto& request : hub.requests()) EXPECT_EQ(request.path.find("/api/"), std::string::npos) << request.path;
    EXPECT_TRUE(std::filesystem::exists(repoFolder() / HubClient::matching(listing.files, {"*tiny/*"}).front()));
    // Names are checked when a snapshot takes them.
    hub.listName(modelRepo, "../escape");
    // Listing succeeds despite the name that climbs out of the folder; the error comes from the
    // snapshot, before that name can become a local path.
    const auto hostile = hubClient.listing(modelRepo);
    EXPECT_EQ(hubErrorOf([&] { hubClient.snapshot(hostile, {"*"}); }).kind(), HubError::Kind::invalidPath);
}

TEST_F(HubClientTest, MalformedRepositoryIdsAndRevisionsAreRefusedBeforeAnyRequest) {
    // An id must be exactly owner/name. The cases cover a missing or extra slash, dot segments, a
    // leading dash, a trailing dot, a double dash, a space, a percent sign and a backslash.
    const char* repos[] = {"",     "noslash", "a/b/c", "../x",   "a/..",   "./b", "-a/b",
                           "a/b.", "a--b/c",  "a b/c", "a/b%2F", "a\\b/c", "/a/b"};
    const auto hubClient = client();
    for (const char* repo : repos) {
        SCOPED_TRACE(repo);
        EXPECT_EQ(hubErrorOf([&] { hubClient.listFiles(repo); }).kind(), HubError::Kind::invalidPath);
        EXPECT_EQ(hubErrorOf([&] { hubClient.snapshot(repo); }).kind(), HubError::Kind::invalidPath);
        // This call sends no request, but it turns the id into a path, so the same check has to
        // apply.
        EXPECT_EQ(hubErrorOf([&] { hubClient.localRepoLocation(repo); }).kind(), HubError::Kind::invalidPath);
    }
    EXPECT_EQ(hubErrorOf([&] { hubClient.listFiles(modelRepo, ""); }).kind(), HubError::Kind::invalidPath);
    // A revision becomes part of the request, so a line break in it is refused as well as an empty
    // one.
    EXPECT_EQ(hubErrorOf([&] { hubClient.listFiles(modelRepo, "ma\nin"); }).kind(), HubError::Kind::invalidPath);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, LocalRepoLocationIsComputedWithoutTouchingTheDisk) {
    // A dot inside the name is allowed; in the test above it is refused at the end.
    const auto location = client().localRepoLocation("openai/whisper-tiny.en");
    EXPECT_EQ(location, base() / "models" / "openai" / "whisper-tiny.en");
    EXPECT_FALSE(std::filesystem::exists(base()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, OfflineClientAnswersFromTheLocalCopyAndSendsNothing) {
    const auto offline = offlineClient();
    // With no local copy a listing is simply empty, while a snapshot must fail, as it promises
    // files that are not there.
    EXPECT_TRUE(offline.listFiles(modelRepo, "main", {"*"}).empty());
    const auto missing = hubErrorOf([&] { offline.snapshot(modelRepo, "main", {"*"}); });
    EXPECT_EQ(missing.kind(), HubError::Kind::offlineMissing);
    EXPECT_NE(std::string(missing.what()).find(modelRepo), std::string::npos);

    // The online client fills the folder that the offline one reads. The "base" files are left out
    // on purpose, for the check near the end.
    client().snapshot(modelRepo, "main", {"*tiny/*", "config.json"});
    hub.clearRequests();

    auto listed = offline.listFiles(modelRepo, "main", {"*tiny/*"});
    EXPECT_EQ(listed, (std::vector<std::string>{"openai_whisper-tiny/AudioEncoder.mlmodelc/model.json",
                                                "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors",
                                                "openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors"}));
    // The metadata folder is the client's own and never listed.
    EXPECT_EQ(offline.listFiles(modelRepo, "main", {"*.metadata"}), std::vector<std::string>{});
    // Starts below 1, so the check after the call also shows that the callback ran and last
    // reported completion.
    double last = 0;
    EXPECT_EQ(offline.snapshot(modelRepo, "main", {"config.json"},
                               [&](const Progress& p) { last = p.fractionCompleted(); }),
              repoFolder());
    EXPECT_EQ(last, 1.0);
    // A local copy exists now, but nothing in it matches this glob, and that counts as missing
    // too.
    EXPECT_EQ(hubErrorOf([&] { offline.snapshot(modelRepo, "main", {"*base/*"}); }).kind(),
              HubError::Kind::offlineMissing);
    EXPECT_TRUE(hub.requests().empty());
}

// Finds a port on which nothing listens: it binds a socket to a port chosen by the system, reads
// the number back and closes the socket without listening. Another process could take the port
// afterwards, so it should be used at once.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, which asks the system to pick a free one.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // getsockname gives the port in network byte order.
    return ntohs(address.sin_port);
}

TEST_F(HubClientTest, ClosedPortFailsWithinASecond) {
    auto closed = options();
    closed.endpoint = "http://127.0.0.1:" + std::to_string(closedPort());
    const auto start = Clock::now();
    const auto error = hubErrorOf([&] { HubClient(closed).listFiles(modelRepo); });
    // A loopback connection to a closed port is refused at once, so nearly all of this second is
    // slack.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(error.kind(), HubError::Kind::network);
    EXPECT_NE(std::string(error.what()).find(modelRepo), std::string::npos);
}

TEST_F(HubClientTest, StalledHubFailsWithinItsLimit) {
    struct Case {
        const char* name;
        bool beforeHeaders;
        std::function<void(const HubClient&)> call;
    };
    const Case cases[] = {
        {"listing never answers", true, [](const HubClient& c) { c.listFiles(modelRepo); }},
        {"body stops half way", false, [](const HubClient& c) { c.snapshot(modelRepo, "main", {"*MelSpectrogram*"}); }},
    };
    // Set for both cases, but the first one makes just a listing and does not reach this body.
    hub.setBodyFault("openai_whisper-tiny/MelSpectrogram.mlmodelc/weights.safetensors", loopback::BodyFault::stall);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the flag set the hub stalls before the headers; without it the listing gets through
        // and the stall comes within the body.
        hub.setStall(std::chrono::seconds(6), c.beforeHeaders);
        const auto start = Clock::now();
        const auto error = hubErrorOf([&] { c.call(HubClient(impatientOptions())); });
        // The call has to end near the client's own stall limit; the 2 seconds on top are slack
        // for a slow machine.
        EXPECT_LT(Clock::now() - start, impatientOptions().limits.stallTimeout + std::chrono::milliseconds(2000));
        EXPECT_EQ(error.kind(), HubError::Kind::network);
        // Ends the stall so that it does not carry over into the next case.
        hub.setStall(std::chrono::milliseconds(0));
    }
}

// Sets or unsets an environment variable for the length of a scope and puts the former state back
// at the end. The environment belongs to the whole process, so no other thread should read or
// change it meanwhile. Two overrides of one variable must end in reverse order, as nested scopes
// do.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const char* value) : name_(name) {
        // Copied before the change, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable, which is not the same as setting it to an empty
        // string.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvironmentOverride() {
        // A variable that was absent before is removed again and not left behind empty.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; the string literals used below do.
    const char* name_;
    // Empty when the variable did not exist.
    std::optional<std::string> old_;
};

TEST(HubClientDefaults, DownloadBaseAndEndpoint) {
    {
        EnvironmentOverride documents("XDG_DOCUMENTS_DIR", "/data/docs");
        EXPECT_EQ(HubClient::defaultDownloadBase(), std::filesystem::path("/data/docs/huggingface"));
        EXPECT_EQ(HubClient().downloadBase(), std::filesystem::path("/data/docs/huggingface"));
    }
    {
        // The documents variable wins when present, so it has to be absent for the fallback to
        // HOME to show.
        EnvironmentOverride documents("XDG_DOCUMENTS_DIR", nullptr);
        EnvironmentOverride home("HOME", "/home/someone");
        EXPECT_EQ(HubClient::defaultDownloadBase(), std::filesystem::path("/home/someone/Documents/huggingface"));
    }
    EXPECT_EQ(HubClient::defaultEndpoint(), "https://huggingface.co");
    // Changes the default for clients made afterwards in the whole process. The trailing slash is
    // dropped, so paths can be appended to the endpoint without doubling it.
    HubClient::setDefaultEndpoint("http://127.0.0.1:9/");
    EXPECT_EQ(HubClient().endpoint(), "http://127.0.0.1:9");
    HubClientOptions explicitEndpoint;
    // An endpoint in the options wins over the default, which is still the changed one here.
    explicitEndpoint.endpoint = "http://hub.example";
    EXPECT_EQ(HubClient(explicitEndpoint).endpoint(), "http://hub.example");
    // An empty value restores the built-in default; without this the change would reach tests that
    // run later in the same process.
    HubClient::setDefaultEndpoint(std::nullopt);
    EXPECT_EQ(HubClient().endpoint(), "https://huggingface.co");
    EXPECT_FALSE(HubClient().isOffline());
}

TEST(HubClientTokenizerFiles, ReadsRealTokenizerFoldersAndRefusesBrokenOnes) {
    const HubClient hubClient;
    // The folder with the shared test data comes in as a macro from the build.
    const auto folder = std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny.en";
    const auto config = hubClient.readTokenizerConfig(folder);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE((*config)->IsObject());
    const auto real = hubClient.readTokenizerData(folder);
    ASSERT_TRUE(real->IsObject() && real->HasMember("model"));
    EXPECT_TRUE((*real)["model"]["vocab"].IsObject());

    loopback::ScratchFolder scratch;
    // NaN and the infinities are not standard JSON, yet the reader must take them as numbers.
    writeFile(scratch.path() / "tokenizer.json", R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": [1.5]})");
    // This folder has no tokenizer_config.json yet. The config is optional, so its absence gives
    // no value, while a missing tokenizer.json is an error, as the last check shows.
    EXPECT_FALSE(hubClient.readTokenizerConfig(scratch.path()).has_value());
    const auto data = hubClient.readTokenizerData(scratch.path());
    EXPECT_TRUE(std::isnan((*data)["a"].GetDouble()));
    EXPECT_EQ((*data)["b"].GetDouble(), HUGE_VAL);
    EXPECT_EQ((*data)["c"].GetDouble(), -HUGE_VAL);

    // Cut off after the colon: a config that exists but does not parse must throw and not pass for
    // an absent one.
    writeFile(scratch.path() / "tokenizer_config.json", R"({"model_max_length": )");
    const auto broken = hubErrorOf([&] { hubClient.readTokenizerConfig(scratch.path()); });
    EXPECT_EQ(broken.kind(), HubError::Kind::invalidData);
    // The message names the file, so a user can tell which of the two is damaged.
    EXPECT_NE(std::string(broken.what()).find("tokenizer_config.json"), std::string::npos);

    const auto absent = hubErrorOf([&] { hubClient.readTokenizerData(scratch.path() / "none"); });
    EXPECT_EQ(absent.kind(), HubError::Kind::io);
    EXPECT_NE(std::string(absent.what()).find("tokenizer.json"), std::string::npos);
}

}  // namespace
}  // namespace platform::hub
