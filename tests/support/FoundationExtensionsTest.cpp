/*
 * Checks a set of small helpers for numbers, paths, lists, text and system values, mostly through
 * tables of input and expected result. The tables concentrate on the edges: negative or zero
 * counts, empty input, characters of several bytes, and names that do not exist. The path test
 * changes the working folder of the whole process for its duration, and a guard object puts it
 * back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sys/SystemInfo.h"
#include "support/FoundationExtensions.h"

namespace ferrox {
namespace {

// Halves go away from zero: -0.125 with two places becomes -12.5, then -13, then -0.13. Negative
// places round to the left of the point: 123.456 with -1 becomes 12.3456, then 12, then 120.
TEST(FoundationExtensionsTest, RoundedWorksInSinglePrecision) {
    struct Case {
        float value;
        int places;
        float expected;
    };
    const Case cases[] = {
        {0.125f, 2, 0.13f}, {-0.125f, 2, -0.13f}, {3.14159f, 0, 3.0f}, {0.7f, 3, 0.7f},
        {2.5f, 0, 3.0f},    {-2.5f, 0, -3.0f},    {123.456f, -1, 120.0f},
        // 1.005f * 100 is 100.5 in single precision (100.4999... in double), so it rounds up.
        {1.005f, 2, 1.01f},
    };
    for (const auto& c : cases) {
        // Exact float equality: the result is the nearest single-precision value, not a double.
        EXPECT_EQ(rounded(c.value, c.places), c.expected) << c.value << " to " << c.places;
    }
}

// Switches the working folder for the lifetime of the object. The folder belongs to the process,
// not to the thread, so relative paths used on other threads change meaning meanwhile.
class WorkingFolder {
public:
    // The old folder is stored in the initializer list, before the body changes it.
    explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(FoundationExtensionsTest, ResolveAbsolutePath) {
    const std::string home = platform::sys::homeFolder();
    ASSERT_FALSE(home.empty());
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement and
    // restore the old folder at once.
    WorkingFolder cwd("/tmp");
    struct Case {
        std::string path, expected;
    };
    // Dots are kept as written, while a trailing slash is dropped. A tilde with a known user name
    // gives that user's home; with an unknown name it is an ordinary character, and the path
    // counts as relative to the working folder.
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

TEST(FoundationExtensionsTest, Batched) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    // The last batch holds what is left and may be shorter than the others.
    EXPECT_EQ(batched(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_EQ(batched(std::vector<int>{}, 2), (std::vector<std::vector<int>>{}));
    EXPECT_EQ(batched(std::vector<int>{1, 2, 3}, 10), (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_EQ(batched(five, 1).size(), 5u);
    // A negative size gives no batches at all, whereas zero is refused with an exception.
    EXPECT_TRUE(batched(five, -3).empty());
    EXPECT_THROW(batched(five, 0), std::invalid_argument);
}

TEST(FoundationExtensionsTest, OrderedSetKeepsFirstOccurrences) {
    EXPECT_EQ(orderedSet(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b"}), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(orderedSet(std::vector<int>{}).empty());
}

// One token per blank-separated word: easy to count by eye.
std::vector<int> wordTokens(const std::string& text) {
    std::vector<int> tokens;
    bool inWord = false;
    for (char c : text) {
        // Adds a token where a word begins. Only the space separates words, so "here\nline" counts
        // as one; the value 0 has no meaning, since the length of the list is what matters.
        if (c != ' ' && !inWord) tokens.push_back(0);
        inWord = c != ' ';
    }
    return tokens;
}

// Tries sentence ends first, then weaker breaks, and finally the last blank. In "One. Two three,
// four five" with a minimum of 3, the sentence end leaves one token, so the comma is taken, which
// leaves three. In "Alpha. beta gamma delta" only the blank before "delta" leaves enough. A text
// without a usable break gives nullopt. "\r\n" does not act like "\n": there the cut falls at the
// last blank, although "Line one here" would have had enough tokens.
TEST(FoundationExtensionsTest, LastNaturalBoundaryFallsBackClassByClass) {
    struct Case {
        std::string text;
        int minTokens;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"One two three. Four five", 3, "One two three."},
        {"One two three. Four five.  ", 3, "One two three. Four five."},
        // The last sentence end leaves too few tokens; earlier ones are never tried.
        {"One. Two three, four five", 3, "One. Two three,"},
        {"One two, three four. Five", 4, "One two, three four."},
        {"Alpha beta gamma \xE2\x80\x93 delta", 3, "Alpha beta gamma \xE2\x80\x93"},
        {"Alpha beta gamma - delta", 4, "Alpha beta gamma -"},
        {"Alpha. beta gamma delta", 3, "Alpha. beta gamma"},
        {"Line one here\nline two", 3, "Line one here"},
        {"Line one here\r\nline two", 3, "Line one here\r\nline"},
        {"Short. Text", 5, std::nullopt},
        {"word", 1, std::nullopt},
        {"", 0, std::nullopt},
        {"a b", 0, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastNaturalBoundary(c.text, c.minTokens, wordTokens), c.expected) << c.text;
    }
}

TEST(FoundationExtensionsTest, TrimmingFromEnd) {
    struct Case {
        // A string and not a char, because one visible character may take several bytes.
        std::string text, character;
        // The most that may be removed, not a required number: 5 on "a//" removes the two slashes
        // present, and zero or less removes nothing.
        int upto;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a//", "/", 1, "a/"},
        {"a//", "/", 5, "a"},
        {"a//", "/", 0, "a//"},
        {"a//", "/", -2, "a//"},
        {"///", "/", 5, ""},
        {"", "/", 3, ""},
        {"a/b", "/", 3, "a/b"},
        // Canonically equivalent forms of é are the same character.
        {"caf\xC3\xA9", "e\xCC\x81", 1, "caf"},
        {"cafe\xCC\x81", "\xC3\xA9", 1, "caf"},
        // A base letter with a combining mark is not the bare letter.
        {"cafe\xCC\x81", "e", 1, "cafe\xCC\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << c.text << " / " << c.character;
    }
}

TEST(FoundationExtensionsTest, TrimmingWhitespaceAndNewlines) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines("  \t\n text here \r\n"), "text here");
    // The bytes are a no-break space and an ideographic space in front and a line separator
    // behind, so trimming has to recognise whole characters beyond ASCII.
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \n "), "");
    // Cyrillic letters must come through whole; trimming byte by byte could cut into their
    // two-byte sequences.
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xD0\x9F\xD1\x80\xD0\xB8"), "\xD0\x9F\xD1\x80\xD0\xB8");
}

// Without flags, "*" also matches a slash and a leading period, so the pattern "*" returns all
// names, ".hidden" included. A backslash takes the next character literally. Matches keep the
// order of the input.
TEST(FoundationExtensionsTest, MatchingFollowsFnmatchWithoutFlags) {
    const std::vector<std::string> names{"openai_whisper-base", "distil-whisper_small", "models/openai_whisper-tiny/x",
                                         ".hidden", "a*b"};
    struct Case {
        std::string glob;
        std::vector<std::string> expected;
    };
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

TEST(FoundationExtensionsTest, ProcessInfoValuesAreReadOnceAndMatchTheSystem) {
    EXPECT_EQ(ProcessInfo::hwModel(), platform::sys::sysctlString("hw.model"));
    // Equal addresses show that both calls return a reference to one stored string and not a fresh
    // copy.
    EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());
    EXPECT_EQ(ProcessInfo::threads(), platform::sys::sysctlString("machdep.cpu.thread_count"));
    EXPECT_FALSE(ProcessInfo::threads().empty());
    // stoi throws on text that does not start with a number, so this also fails if the value is
    // not numeric.
    EXPECT_GE(std::stoi(ProcessInfo::threads()), 1);
    EXPECT_GE(std::stoi(ProcessInfo::cores()), 1);
    // An unknown key gives an empty string, not an exception.
    EXPECT_EQ(ProcessInfo::stringFromSysctl("kern.no.such.value"), "");
}

}  // namespace
}  // namespace ferrox
