/*
 * Covers the small record kept beside each downloaded file: where it lies, how it is written and
 * read back, and how an etag is cleaned before it is compared or taken for a digest. The location
 * mirrors the file's own path under a cache folder, and a write passes through a separate
 * temporary folder. Reading gives no value for an absent or damaged record instead of throwing.
 */
#include <gtest/gtest.h>

#include "platform/hub/FileMetadata.h"
#include "tests/platform/hub/ScratchFolder.h"

namespace platform::hub {
namespace {

TEST(FileMetadataTest, WrittenMetadataReadsBackAndBrokenFilesReadAsNone) {
    loopback::ScratchFolder scratch;
    const auto file = FileMetadata::location(scratch.path(), "dir/model.bin");
    EXPECT_EQ(file, scratch.path() / ".cache" / "huggingface" / "download" / "dir" / "model.bin.metadata");
    EXPECT_FALSE(FileMetadata::read(file).has_value());

    FileMetadata{"0123abcd", std::string(64, 'e'), 1700000000}.write(file, scratch.path() / "tmp", "o/n");
    const auto read = FileMetadata::read(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->commitHash, "0123abcd");
    EXPECT_EQ(read->etag, std::string(64, 'e'));
    EXPECT_EQ(read->timestamp, 1700000000);
    // The write went through a temporary file that is gone now.
    EXPECT_EQ(scratch.files(), std::vector<std::string>{".cache/huggingface/download/dir/model.bin.metadata"});
    // is_empty throws for a path that does not exist, so the temporary folder itself has to remain
    // after the write.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "tmp"));

    // The record is three lines: commit, etag, timestamp. The cases end it after none, one and two
    // of them, then give a third line that is no number.
    for (const char* broken : {"", "only-commit\n", "commit\netag\n", "commit\netag\nnot-a-number\n"}) {
        SCOPED_TRACE(testing::PrintToString(broken));
        loopback::writeFile(file, broken);
        EXPECT_FALSE(FileMetadata::read(file).has_value());
    }
}

TEST(FileMetadataTest, ANameTooLongForTheSuffixIsKeptByItsHash) {
    loopback::ScratchFolder scratch;
    struct Case {
        std::size_t length;
        bool hashed;
    };
    // The suffix ".metadata" takes 9 bytes and a file name may commonly have 255: 246 + 9 = 255
    // still fits, 247 + 9 = 256 does not.
    const Case cases[] = {{246, false}, {247, true}, {255, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name(c.length, 'n');
        const auto file = FileMetadata::location(scratch.path(), "dir/" + name);
        EXPECT_EQ(file.parent_path(), scratch.path() / ".cache" / "huggingface" / "download" / "dir");
        EXPECT_EQ(file.filename() != name + ".metadata", c.hashed);
        // Writing for real shows that the file system accepts the chosen name, which comparing
        // paths would not.
        FileMetadata{"0123abcd", "etag", 1}.write(file, scratch.path() / "tmp", "o/n");
        const auto read = FileMetadata::read(file);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->etag, "etag");
    }
    // Two names of equal length that are both shortened must not end up sharing one record.
    EXPECT_NE(FileMetadata::location(scratch.path(), std::string(255, 'a')),
              FileMetadata::location(scratch.path(), std::string(255, 'b')));
}

TEST(FileMetadataTest, EtagsLoseWeakMarkersAndQuotesAndOnlyDigestsAreHashes) {
    struct Case {
        std::string raw;
        std::string normalized;
        bool sha256;
    };
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // A digest is 64 lowercase hex digits. The cases that fail have 40 digits, uppercase letters,
    // or the right length with a "g" at the end. A lone quote is no pair and stays as it is.
    const Case cases[] = {
        {"\"" + digest + "\"", digest, true},
        {"W/\"" + digest + "\"", digest, true},
        {digest, digest, true},
        {"\"" + std::string(40, 'a') + "\"", std::string(40, 'a'), false},
        {"\"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\"",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
        {"\"" + digest.substr(1) + "g\"", digest.substr(1) + "g", false},
        {"\"", "\"", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(normalizedEtag(c.raw), c.normalized);
        EXPECT_EQ(isSha256(normalizedEtag(c.raw)), c.sha256);
    }
}

}  // namespace
}  // namespace platform::hub
