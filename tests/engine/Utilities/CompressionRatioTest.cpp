/*
 * Checks compressionRatio for token lists and for text, as input bytes divided by compressed
 * bytes. A token counts as four bytes, low byte first, and text as its UTF-8 bytes. Loose bounds
 * separate looping input from varied input, and a second compression made here with zlib gives a
 * reference value for small token lists. Empty input has fixed results that differ between the two
 * forms.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/Utilities/CompressionRatio.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

constexpr float kInfiniteRatio = std::numeric_limits<float>::infinity();

TEST(TextUtilitiesTest, RepetitiveTokensScoreFarAboveTheThreshold) {
    // 200 tokens make 800 bytes of one repeated four-byte pattern, so a ratio above 10 means they
    // shrink to under 80 bytes.
    const std::vector<std::int64_t> repeated(200, 50257);
    const float ratio = compressionRatio(repeated);
    EXPECT_GT(ratio, 10.0f);
    EXPECT_GT(ratio, 2.4f);

    std::vector<std::int64_t> varied;
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same varied ids on every
    // run, so the bounds below can't fail by chance.
    std::uint32_t state = 12345;
    for (int i = 0; i < 200; ++i) {
        state = state * 1664525u + 1013904223u;
        varied.push_back(static_cast<std::int64_t>(state % 51865));
    }
    EXPECT_LT(compressionRatio(varied), 2.4f);
    EXPECT_GT(compressionRatio(varied), 0.5f);
}

TEST(TextUtilitiesTest, EmptyTextIsInfiniteButNoTokensCompressToZero) {
    testing::LogCapture capture(Logging::LogLevel::debug);
    EXPECT_EQ(compressionRatio(std::string_view("")), kInfiniteRatio);
    EXPECT_EQ(compressionRatio(std::vector<std::int64_t>{}), 0.0f);
    EXPECT_EQ(TextUtilities::compressionRatio(std::vector<int>{}), 0.0f);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(TextUtilitiesTest, RatioIsRawBytesOverRawDeflateBytes) {
    struct Case {
        std::vector<std::int64_t> tokens;
    };
    const Case cases[] = {{{50364}}, {{1, 2, 3, 4}}, {{-1, 70000, 0}}, {std::vector<std::int64_t>(50, 7)}};
    for (const auto& c : cases) {
        // An independent raw DEFLATE of the same little-endian bytes; levels differ by a few bytes at most.
        std::vector<unsigned char> bytes;
        for (const auto token : c.tokens) {
            const auto value = static_cast<std::uint32_t>(token);
            // The cast to 32 bits wraps negative ids: -1 becomes four 0xFF bytes, and 70000
            // becomes 70 11 01 00 in hex.
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(value >> shift));
        }
        // Zeroed fields leave the allocator hooks null, which makes zlib use its own.
        z_stream stream{};
        // Negative window bits select raw DEFLATE. With a zlib header and checksum the reference
        // would be six bytes larger, far outside the tolerance for a four-byte input.
        ASSERT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        // The longest case is 200 bytes, so 1024 bytes of output let a single Z_FINISH call reach
        // the end of the stream.
        std::vector<unsigned char> out(1024);
        stream.next_in = bytes.data();
        stream.avail_in = static_cast<uInt>(bytes.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        const float reference = static_cast<float>(bytes.size()) / static_cast<float>(stream.total_out);
        deflateEnd(&stream);
        const float ratio = compressionRatio(c.tokens);
        EXPECT_NEAR(ratio, reference, reference * 0.1f) << c.tokens.size() << " tokens";
        if (c.tokens.size() == 1) {
            // Dividing the input size by the ratio gives back the compressed size, which must be a
            // whole number of bytes.
            EXPECT_EQ(4.0f / ratio, std::round(4.0f / ratio));  // 4 bytes over a whole size
        }
    }
}

TEST(TextUtilitiesTest, SameIdsGiveTheSameRatioWhateverTheirIntegerType) {
    const std::vector<std::int64_t> wide = {50364, 440, 440, 440, 13, 50257};
    // All these ids fit in an int, so narrowing loses nothing and both lists stand for the same
    // bytes.
    const std::vector<int> narrow(wide.begin(), wide.end());
    EXPECT_EQ(compressionRatio(wide), compressionRatio(narrow));
    const std::vector<std::int64_t> rebuilt(wide.begin(), wide.end());
    EXPECT_EQ(compressionRatio(rebuilt), compressionRatio(wide));
}

TEST(TextUtilitiesTest, TextFormCompressesUtf8Bytes) {
    std::string looping;
    // 40 copies of 11 bytes make 440, so passing 2.4 needs a result of at most 183 bytes.
    for (int i = 0; i < 40; ++i) looping += "thank you. ";
    EXPECT_GT(compressionRatio(looping), 2.4f);
    EXPECT_LT(compressionRatio("The quick brown fox jumps over the lazy dog."), 2.4f);
    const std::string cyrillic = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // 12 UTF-8 bytes
    const float ratio = TextUtilities::compressionRatio(cyrillic);
    EXPECT_EQ(12.0f / ratio, std::round(12.0f / ratio));
}

}  // namespace
}  // namespace sonara
