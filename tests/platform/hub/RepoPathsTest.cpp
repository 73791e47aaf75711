/*
 * Checks the rules that repository ids and remote file names must meet before they become local
 * paths or URLs. Both kinds of refusal are a HubError of kind invalidPath, which the refused()
 * helper turns into a bool for the tables. Encoding is tested apart, for a single segment and for
 * a whole path.
 */
#include <gtest/gtest.h>

#include "platform/hub/HubError.h"
#include "platform/hub/RepoPaths.h"

namespace platform::hub {
namespace {

// A HubError of another kind counts as not refused, and an exception of another type passes
// through and fails the test.
bool refused(const std::function<void()>& body) {
    try {
        body();
    } catch (const HubError& error) {
        return error.kind() == HubError::Kind::invalidPath;
    }
    return false;
}

TEST(RepoPathsTest, RepositoryIdsHaveTwoSegmentsOfTheHubCharacterSet) {
    struct Case {
        std::string repo;
        bool valid;
    };
    // The length limit applies to a segment: 96 characters pass and 97 fail. Dots and dashes are
    // fine inside a name but not doubled or at its edges.
    const Case cases[] = {
        // clang-format off
        {"openai/whisper-large-v3", true}, {"openai/whisper-tiny.en", true}, {"a_b/C.d-e", true},
        {std::string(96, 'a') + "/b", true}, {std::string(97, 'a') + "/b", false}, {"a", false}, {"a/", false},
        {"/b", false}, {"a/b/c", false}, {"a/..", false}, {"../a", false}, {"a/.b", false}, {"a/b-", false},
        {"a--b/c", false}, {"a..b/c", false}, {"a b/c", false}, {"a/b?c", false}, {"a/b%2e", false},
        {"a/b\n", false}, {"ä/b", false},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        EXPECT_EQ(refused([&] { parseRepoId(c.repo); }), !c.valid);
    }
    const auto id = parseRepoId("openai/whisper-tiny.en");
    EXPECT_EQ(id.owner, "openai");
    EXPECT_EQ(id.name, "whisper-tiny.en");
}

TEST(RepoPathsTest, RemotePathsAreRelativeCleanAndStayInsideTheRepository) {
    struct Case {
        std::string path;
        bool valid;
    };
    // Two dots are refused only as a whole segment, so dir/..hidden passes. The NUL case gives its
    // length of 3, because a plain literal would end at the NUL and become the valid name a.
    const Case cases[] = {
        // clang-format off
        {"config.json", true}, {"a/b/c.bin", true}, {".gitattributes", true}, {"dir/..hidden", true},
        {"a file+%.txt", true}, {"ünïcode/名前.txt", true}, {"", false}, {"/abs", false}, {"a//b", false},
        {"a/", false}, {".", false}, {"./a", false}, {"a/./b", false}, {"..", false}, {"../escape.txt", false},
        {"a/../../b", false}, {"a\\b", false}, {std::string("a\0b", 3), false}, {"a\tb", false},
        // clang-format on
        {"a\x7f", false},
    };
    const std::filesystem::path root = "/base/models/o/n";
    for (const auto& c : cases) {
        // Printed through gtest so that control characters are readable in a failure.
        SCOPED_TRACE(testing::PrintToString(c.path));
        // Both functions must agree on each name, so joining cannot accept what validation
        // refuses.
        EXPECT_EQ(refused([&] { validateRemotePath("o/n", c.path); }), !c.valid);
        EXPECT_EQ(refused([&] { joinInside(root, "o/n", c.path); }), !c.valid);
        if (c.valid) {
            EXPECT_EQ(joinInside(root, "o/n", c.path), root / c.path);
        }
    }
}

TEST(RepoPathsTest, RefusalNamesTheRepositoryAndEscapesControlCharacters) {
    try {
        validateRemotePath("owner/name", "bad\x01name");
        FAIL() << "not refused";
    } catch (const HubError& error) {
        EXPECT_STREQ(error.what(), "Invalid path for owner/name file \"bad\\x01name\": control character");
    }
}

TEST(RepoPathsTest, SegmentsArePercentEncodedAndSlashesKept) {
    struct Case {
        std::string input;
        std::string segment;
        std::string path;
    };
    // A slash becomes %2F inside a segment but stays a separator in a path. Other characters are
    // encoded byte by byte in UTF-8, so one Chinese character gives three escapes.
    const Case cases[] = {
        {"plain-name_1.0~x", "plain-name_1.0~x", "plain-name_1.0~x"},
        {"a b/c+d", "a%20b%2Fc%2Bd", "a%20b/c%2Bd"},
        {"100%/?#", "100%25%2F%3F%23", "100%25/%3F%23"},
        {"名", "%E5%90%8D", "%E5%90%8D"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(encodeSegment(c.input), c.segment);
        EXPECT_EQ(encodeRemotePath(c.input), c.path);
    }
}

}  // namespace
}  // namespace platform::hub
