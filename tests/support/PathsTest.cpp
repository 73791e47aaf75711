/*
 * Checks how paths are made absolute and how names are filtered by a glob pattern, both against
 * fixed tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys/SystemInfo.h"
#include "support/Paths.h"

namespace ferrox {
namespace {

// Changes the working folder for one scope and puts the old one back, even when an assertion
// returns early. The setting belongs to the whole process, so other threads see it too.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(PathsTest, ResolveAbsolutePath) {
    const std::string home = platform::sys::homeFolder();
    ASSERT_FALSE(home.empty());
    WorkingFolder cwd("/tmp");
    struct Case {
        std::string path, expected;
    };
    // Paths are joined, not normalised: ".." and "./" survive, though a trailing slash is dropped.
    // A tilde with an unknown user name is treated as an ordinary relative name.
    const std::vector<Case> cases = {
        {"/usr/share/../lib", "/usr/share/../lib"},
        {"~/models", home + "/models"},
        {"~", home},
        {"models/tiny", "/tmp/models/tiny"},
        {"./a/../b", "/tmp/./a/../b"},
        {"models/", "/tmp/models"},
        {"", "/tmp"},
        {"~root/x", "/root/x"},
        {"~no-such-user-here/x", "/tmp/~no-such-user-here/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveAbsolutePath(c.path), c.expected) << c.path;
}

TEST(PathsTest, MatchingFollowsFnmatchWithoutFlags) {
    const std::vector<std::string> names{"openai_whisper-base", "distil-whisper_small", "models/openai_whisper-tiny/x",
                                         ".hidden", "a*b"};
    struct Case {
        std::string glob;
        std::vector<std::string> expected;
    };
    // Without flags a star also matches slashes and a question mark matches a leading dot, while a
    // backslash makes the next character literal.
    const std::vector<Case> cases = {
        {"openai_*", {"openai_whisper-base"}},
        {"*", names},
        {"*openai*tiny/*", {"models/openai_whisper-tiny/x"}},
        {"?hidden", {".hidden"}},
        {"a\\*b", {"a*b"}},
        {"*whisper_[s]mall", {"distil-whisper_small"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(matching(names, c.glob), c.expected) << c.glob;
}

}  // namespace
}  // namespace ferrox
