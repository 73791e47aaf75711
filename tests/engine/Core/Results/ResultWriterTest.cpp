/*
 * Checks the writers that save a transcription result as JSON, SubRip, WebVTT or plain text, down
 * to the exact bytes. The tests write into a temporary folder, then read the file back and list
 * the folder, because a failed write must leave neither a partial file nor a stray temporary one.
 * Outcomes arrive as a value that holds either a file URL or an error, and asking a failed one for
 * its URL throws. Rules common to the four formats, such as allowed names and file permissions,
 * are run over one list of writers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Core/Results/ResultWriter.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

using parlo::testing::TestFolder;
namespace fs = std::filesystem;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Binary mode keeps line endings as written. A file that cannot be opened reads as an empty
// string, so a test expecting empty content has to check first that the write succeeded.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Lists one level, dot files included. A directory iterator has no fixed order, so the names are
// sorted to make them comparable with a literal list.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

WordTiming word(std::string text, float start, float end) {
    return WordTiming{.word = std::move(text), .tokens = {1}, .start = start, .end = end, .probability = 0.9f};
}

// Leaving out the words gives a segment with no word list, which is not the same as one with an
// empty list.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    return TranscriptionSegment{.start = start, .end = end, .text = std::move(text), .words = std::move(words)};
}

// Three worded segments' worth of entries: words, an empty word list, no word list.
std::vector<TranscriptionSegment> mixedSegments() {
    return {
        segment(0, 1.5f, " Hello there friend",
                std::vector{word(" Hello", 0, 0.5f), word(" there", 0.5f, 1), word(" friend", 1, 1.5f)}),
        segment(1.5f, 62.5f, " Empty list", std::vector<WordTiming>{}),
        segment(62.5f, 3661.5f, " No words"),
    };
}

// The order matters to the permissions test, which pairs these writers with extensions by index.
std::vector<std::unique_ptr<ResultWriting>> allWriters(const std::string& folder) {
    std::vector<std::unique_ptr<ResultWriting>> writers;
    writers.push_back(std::make_unique<WriteJSON>(folder));
    writers.push_back(std::make_unique<WriteSRT>(folder));
    writers.push_back(std::make_unique<WriteVTT>(folder));
    writers.push_back(std::make_unique<WriteTXT>(folder));
    return writers;
}

// Each part is cut off, not rounded: 1.9996 seconds gives 00:01.999, where rounding would show
// 00:02.000.
TEST(ResultWriterTest, FormatsTimesTruncatingEveryPart) {
    struct Case {
        float seconds;
        bool alwaysIncludeHours;
        std::string marker;
        std::string expected;
    };
    // The flag forces hours on but cannot turn them off: 3599.999 without it has no hours, 3600
    // shows them anyway. Hours may grow past two digits, as 360000.5 / 3600 gives 100. The marker
    // is any string put before the milliseconds.
    const std::vector<Case> cases = {
        {0, true, ",", "00:00:00,000"},
        {62.5f, true, ",", "00:01:02,500"},
        {3661.5f, true, ",", "01:01:01,500"},
        {5.25f, false, ".", "00:05.250"},
        {3599.999f, false, ".", "59:59.999"},
        {3599.999f, true, ",", "00:59:59,999"},
        {3600, false, ".", "01:00:00.000"},
        {1.9996f, false, ".", "00:01.999"},
        {360000.5f, true, ",", "100:00:00,500"},
        {7.5f, false, " | ", "00:07 | 500"},
        // Times that cannot be written as they are come out as zero.
        {kNaN, true, ",", "00:00:00,000"},
        {kInfinity, false, ".", "00:00.000"},
        {-kInfinity, true, ",", "00:00:00,000"},
        {-2.5f, false, ".", "00:00.000"},
        {1e30f, true, ",", "00:00:00,000"},
    };
    // Formatting touches no file, so a folder that does not exist will do.
    const WriteSRT writer("/nonexistent");
    for (const auto& c : cases) {
        EXPECT_EQ(writer.formatTime(c.seconds, c.alwaysIncludeHours, c.marker), c.expected)
            << c.seconds << " hours=" << c.alwaysIncludeHours;
    }
}

// A segment with words gives an entry for each of them. One with an empty or missing word list
// gives a single entry with the segment's own text and times, and the numbering runs through both
// kinds.
TEST(ResultWriterTest, SubRipNumbersEntriesAcrossSegmentsOneEntryPerWord) {
    TestFolder folder;
    const TranscriptionResult result(" Hello there friend Empty list No words", mixedSegments(), "en");
    WriteSRT writer(folder.path().string());
    // Options are passed to show that they leave the SubRip output unchanged.
    const auto written = writer.write(result, "talk", ResultWriterOptions{{"ignored", 3}});
    ASSERT_TRUE(written.isSuccess()) << written.errorMessage();
    EXPECT_EQ(readFile(folder / "talk.srt"),
              "1\n00:00:00,000 --> 00:00:00,500\n Hello\n\n"
              "2\n00:00:00,500 --> 00:00:01,000\n there\n\n"
              "3\n00:00:01,000 --> 00:00:01,500\n friend\n\n"
              "4\n00:00:01,500 --> 00:01:02,500\n Empty list\n\n"
              "5\n00:01:02,500 --> 01:01:01,500\n No words\n\n");
}

// Hours are decided for each time and not for the cue, so the last cue has a start without hours
// and an end with them. The result's own text is empty here, which shows that cues are built from
// the segments.
TEST(ResultWriterTest, WebVTTWritesCuesWithoutIndexHoursOnlyWhenNeeded) {
    TestFolder folder;
    const TranscriptionResult result("", mixedSegments(), "en");
    WriteVTT writer(folder.path().string());
    ASSERT_TRUE(writer.write(result, "talk").isSuccess());
    EXPECT_EQ(readFile(folder / "talk.vtt"),
              "WEBVTT\n\n"
              "00:00.000 --> 00:00.500\n Hello\n\n"
              "00:00.500 --> 00:01.000\n there\n\n"
              "00:01.000 --> 00:01.500\n friend\n\n"
              "00:01.500 --> 01:02.500\n Empty list\n\n"
              "01:02.500 --> 01:01:01.500\n No words\n\n");
}

// Blank means empty or whitespace alone, for segments and for single words. The blank word's half
// second disappears with it, so the first cue begins at 30.5 and not at the segment's start of 30.
TEST(ResultWriterTest, SegmentsAndWordsWithoutTextGiveNoCue) {
    TestFolder folder;
    const std::vector<TranscriptionSegment> segments = {
        segment(0, 30, ""),
        segment(30, 31, " Hello", std::vector{word(" ", 30, 30.5f), word(" Hello", 30.5f, 31)}),
        segment(31, 60, " \n\t "),
        segment(60, 61, " again"),
    };
    const TranscriptionResult result("Hello again", segments, "en");
    ASSERT_TRUE(WriteSRT(folder.path().string()).write(result, "sparse").isSuccess());
    ASSERT_TRUE(WriteVTT(folder.path().string()).write(result, "sparse").isSuccess());
    // An empty cue would end the cue list for some players: numbering runs on over the gaps.
    EXPECT_EQ(readFile(folder / "sparse.srt"),
              "1\n00:00:30,500 --> 00:00:31,000\n Hello\n\n"
              "2\n00:01:00,000 --> 00:01:01,000\n again\n\n");
    EXPECT_EQ(readFile(folder / "sparse.vtt"),
              "WEBVTT\n\n00:30.500 --> 00:31.000\n Hello\n\n01:00.000 --> 01:01.000\n again\n\n");
}

// Any temporary name used while writing must also fit the limit, so it cannot simply be the target
// name with something added.
TEST(ResultWriterTest, NamesUpToTheFileSystemsLimitAreWritten) {
    TestFolder folder;
    const TranscriptionResult result("Hello", {segment(0, 1, " Hello")}, "en");
    // 250 bytes and ".json" make 255, the most a name may have; the writers once failed from 229 on.
    for (const std::size_t length : {std::size_t{229}, std::size_t{250}}) {
        const std::string name(length, 'n');
        for (const auto& writer : allWriters(folder.path().string())) {
            const auto written = writer->write(result, name);
            EXPECT_TRUE(written.isSuccess()) << length << ": " << written.errorMessage();
        }
    }
    // None of the names written above begins with a dot, so an entry that does is a leftover.
    for (const auto& entry : folderEntries(folder.path())) EXPECT_NE(entry.front(), '.') << entry;
}

// With no segments SubRip has nothing to write and the file is empty, while WebVTT still needs its
// signature line and the blank line after it.
TEST(ResultWriterTest, ResultWithoutSegmentsGivesEmptySubRipAndHeaderOnlyWebVTT) {
    TestFolder folder;
    const TranscriptionResult result;
    ASSERT_TRUE(WriteSRT(folder.path().string()).write(result, "empty").isSuccess());
    ASSERT_TRUE(WriteVTT(folder.path().string()).write(result, "empty").isSuccess());
    EXPECT_EQ(readFile(folder / "empty.srt"), "");
    EXPECT_EQ(readFile(folder / "empty.vtt"), "WEBVTT\n\n");
}

// Text goes out as UTF-8 without trimming, so the leading space survives. The plain text file ends
// in a single newline.
TEST(ResultWriterTest, CyrillicTextAndNamesAreWrittenByteExact) {
    TestFolder folder;
    const std::string text = " Привет, мир! Ёжик";
    const TranscriptionResult result(text, {segment(0.25f, 2, text)}, "ru");
    const std::string name = "запись";
    ASSERT_TRUE(WriteSRT(folder.path().string()).write(result, name).isSuccess());
    ASSERT_TRUE(WriteVTT(folder.path().string()).write(result, name).isSuccess());
    ASSERT_TRUE(WriteTXT(folder.path().string()).write(result, name).isSuccess());
    EXPECT_EQ(readFile(folder / (name + ".srt")), "1\n00:00:00,250 --> 00:00:02,000\n" + text + "\n\n");
    EXPECT_EQ(readFile(folder / (name + ".vtt")), "WEBVTT\n\n00:00.250 --> 00:02.000\n" + text + "\n\n");
    EXPECT_EQ(readFile(folder / (name + ".txt")), text + "\n");
}

// The returned URL names the final file, with the folder part and the file name both encoded.
TEST(ResultWriterTest, SuccessIsThePercentEncodedFileURLOfTheWrittenFile) {
    TestFolder folder;
    fs::create_directory(folder / "my talks");
    const TranscriptionResult result;
    struct Case {
        std::string name;
        std::string extension;
        std::string encodedName;
    };
    // Non-ASCII letters are encoded byte by byte, two escapes for each Cyrillic letter. A bare "#"
    // would start a URL fragment, so it becomes %23. "..hidden" begins like a parent reference but
    // is an ordinary name and is accepted.
    const std::vector<Case> cases = {
        {"plain", ".json", "plain.json"},
        {"with space", ".srt", "with%20space.srt"},
        {"запись#1", ".vtt", "%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D1%8C%231.vtt"},
        {"..hidden", ".srt", "..hidden.srt"},
        {"notes", ".txt", "notes.txt"},
    };
    // The temporary folder's path goes in unencoded, so the comparison holds as long as that path
    // has no characters that need escaping.
    const std::string folderURL = "file://" + folder.path().string() + "/my%20talks/";
    for (const auto& c : cases) {
        // The extension picks the writer. A row with any other extension would leave the pointer
        // null for the call below.
        std::unique_ptr<ResultWriting> writer;
        const std::string dir = (folder / "my talks").string();
        if (c.extension == ".json") writer = std::make_unique<WriteJSON>(dir);
        if (c.extension == ".srt") writer = std::make_unique<WriteSRT>(dir);
        if (c.extension == ".vtt") writer = std::make_unique<WriteVTT>(dir);
        if (c.extension == ".txt") writer = std::make_unique<WriteTXT>(dir);
        const auto written = writer->write(result, c.name);
        ASSERT_TRUE(written.isSuccess()) << c.name << ": " << written.errorMessage();
        EXPECT_EQ(written.get(), folderURL + c.encodedName);
        EXPECT_TRUE(fs::is_regular_file(folder / "my talks" / (c.name + c.extension))) << c.name;
    }
}

// The path is resolved against the current directory, and the file does not have to exist.
TEST(ResultWriterTest, RelativeFolderGivesAnAbsoluteURL) {
    EXPECT_EQ(fileURLString("out/a b.srt"), "file://" + fs::current_path().string() + "/out/a%20b.srt");
}

// A name must be a single path component, otherwise the output could land outside the chosen
// folder.
TEST(ResultWriterTest, NamesThatAreNotOnePlainFileNameAreRefusedWithoutWriting) {
    TestFolder folder;
    fs::create_directory(folder / "out");
    const TranscriptionResult result("text", {segment(0, 1, "text")});
    // The explicit length of 8 keeps the zero byte and what follows it. Built from the literal
    // alone the string would stop at "nul", a valid name.
    const std::vector<std::string> names = {
        "", ".", "..", "../escape", "sub/name", "/tmp/absolute", std::string("nul\0byte", 8)};
    for (const auto& writer : allWriters((folder / "out").string())) {
        for (const auto& name : names) {
            const auto written = writer->write(result, name);
            ASSERT_FALSE(written.isSuccess()) << name;
            EXPECT_NE(written.errorMessage().find("Invalid output file name"), std::string::npos)
                << written.errorMessage();
            EXPECT_THROW(written.get(), ResultWriterError);
        }
    }
    // Looking at the parent as well catches "../escape", which would have landed beside "out" and
    // not in it.
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"out"});
    EXPECT_TRUE(folderEntries(folder / "out").empty());
}

// A wrong folder is reported with the system's own message, and the writer does not create the
// folder to make the write succeed.
TEST(ResultWriterTest, MissingFolderIsAnErrorAndIsNotCreated) {
    TestFolder folder;
    const auto missing = folder / "missing";
    const TranscriptionResult result("text", {segment(0, 1, "text")});
    for (const auto& writer : allWriters(missing.string())) {
        const auto written = writer->write(result, "talk");
        ASSERT_FALSE(written.isSuccess());
        EXPECT_NE(written.errorMessage().find("No such file or directory"), std::string::npos)
            << written.errorMessage();
    }
    EXPECT_FALSE(fs::exists(missing));
}

// The second write must replace the content entirely and neither append nor leave the first
// version under another name.
TEST(ResultWriterTest, RewritingReplacesTheFileAndLeavesNoTemporaryFiles) {
    TestFolder folder;
    WriteSRT writer(folder.path().string());
    const TranscriptionResult first("", {segment(0, 1, " first")});
    const TranscriptionResult second("", {segment(2, 3, " second")});
    ASSERT_TRUE(writer.write(first, "talk").isSuccess());
    ASSERT_TRUE(writer.write(second, "talk").isSuccess());
    EXPECT_EQ(readFile(folder / "talk.srt"), "1\n00:00:02,000 --> 00:00:03,000\n second\n\n");
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"talk.srt"});
}

std::string octal(fs::perms permissions) {
    // Eight bytes are enough: the widest value, perms::unknown, is 0xFFFF or 177777 in octal, six
    // digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(permissions));
    return text;
}

// Replacing a file must not change who can read it, whatever the umask. A new file gets the usual
// 0666 less the umask bits: 0644 under 022 and 0600 under 077.
TEST(ResultWriterTest, AReplacedFileKeepsItsPermissionsAndANewOneFollowsTheUmask) {
    using fs::perms;
    struct Case {
        const char* name;
        std::optional<perms> existing;
        mode_t umask;
        perms expected;
    };
    // In the second row a file of 0640 keeps its group access although the umask of 077 would
    // remove it. The read-only row must succeed as well: what gets changed is the folder's entry,
    // not the old file's content.
    const Case cases[] = {
        {"private file", perms(0600), 022, perms(0600)},
        {"group-readable file", perms(0640), 077, perms(0640)},
        {"read-only file", perms(0444), 022, perms(0444)},
        {"new file", std::nullopt, 022, perms(0644)},
        {"new file under a private umask", std::nullopt, 077, perms(0600)},
    };
    const TranscriptionResult result("text", {segment(0, 1, "text")});
    const char* extensions[] = {".json", ".srt", ".vtt", ".txt"};  // allWriters' order
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const auto writers = allWriters(folder.path().string());
        // The umask belongs to the whole process, so the old value is put back at the end of each
        // row. Doing it in a destructor also covers the early return of a failed ASSERT.
        struct UmaskScope {
            mode_t previous;
            ~UmaskScope() { ::umask(previous); }
        } umaskScope{::umask(c.umask)};
        for (std::size_t w = 0; w < writers.size(); ++w) {
            const auto target = folder / (std::string("talk") + extensions[w]);
            if (c.existing) {
                folder.write(target.filename(), "old");
                // Set after the file exists, because its creation is subject to the row's umask
                // while an explicit change of permissions is not.
                fs::permissions(target, *c.existing);
            }
            const auto written = writers[w]->write(result, "talk");
            ASSERT_TRUE(written.isSuccess()) << written.errorMessage();
            EXPECT_NE(readFile(target), "old");
            // Compared as octal text so that a failure prints modes such as 0644.
            EXPECT_EQ(octal(fs::status(target).permissions()), octal(c.expected)) << target;
        }
    }
}

// A file cannot take the place of a directory, so the write fails at its last step, when the data
// may already be in a temporary file. That file has to be removed again and the directory left as
// it was.
TEST(ResultWriterTest, FolderInTheWayFailsAndLeavesNoTemporaryFile) {
    TestFolder folder;
    fs::create_directory(folder / "talk.vtt");
    const auto written = WriteVTT(folder.path().string()).write(TranscriptionResult(), "talk");
    ASSERT_FALSE(written.isSuccess());
    EXPECT_THROW(written.get(), ResultWriterError);
    EXPECT_TRUE(fs::is_directory(folder / "talk.vtt"));
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"talk.vtt"});
}

// The file must equal the encoded result with an indent of two, with no newline added at the end.
TEST(ResultWriterTest, JSONHoldsTheResultsEncodedFormInFieldOrder) {
    TestFolder folder;
    const TranscriptionResult result(" Привет", mixedSegments(), "ru", TranscriptionTimings{}, 12.5f);
    const auto written = WriteJSON(folder.path().string()).write(result, "talk");
    ASSERT_TRUE(written.isSuccess()) << written.errorMessage();
    const std::string bytes = readFile(folder / "talk.json");
    EXPECT_EQ(bytes, result.encode().dump(2));
    const auto parsed = parseJSON(bytes);
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also relies on the parser keeping keys in
    // file order.
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
    // Decoding the file again must give equal segments, including the difference between an empty
    // word list and a missing one.
    const TranscriptionResult readBack{JSONReader(parsed)};
    EXPECT_EQ(readBack.segments(), result.segments());
    EXPECT_EQ(readBack.text(), " Привет");
    EXPECT_EQ(readBack.seekTime(), 12.5f);
}

// JSON has no notation for NaN or infinity, so encoding fails before the target is touched. The
// error is an EncodingError, not the ResultWriterError used for names and folders.
TEST(ResultWriterTest, JSONWithANumberThatIsNotFiniteFailsAndKeepsTheOldFile) {
    TestFolder folder;
    folder.write("talk.json", "old");
    struct Case {
        std::string label;
        std::vector<TranscriptionSegment> segments;
        std::optional<float> seekTime;
    };
    // The rows put the bad number at three depths: in a segment, in a word inside a segment, and
    // in the result itself.
    const std::vector<Case> cases = {
        {"segment start", {segment(kNaN, 1, "x")}, std::nullopt},
        {"word end", {segment(0, 1, "x", std::vector{word("x", 0, kInfinity)})}, std::nullopt},
        {"seek time", {}, -kInfinity},
    };
    for (const auto& c : cases) {
        const TranscriptionResult result("x", c.segments, "en", TranscriptionTimings{}, c.seekTime);
        const auto written = WriteJSON(folder.path().string()).write(result, "talk");
        ASSERT_FALSE(written.isSuccess()) << c.label;
        EXPECT_THROW(written.get(), EncodingError) << c.label;
        EXPECT_EQ(readFile(folder / "talk.json"), "old") << c.label;
    }
    // Three failed writes in a row must not have left anything beside the old file.
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"talk.json"});
}

}  // namespace
}  // namespace sonara
