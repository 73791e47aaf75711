#include "engine/Utilities/CompressionRatio.h"

#include <zlib.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/Utilities/Logging.h"

namespace sonara {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The level of the platform's zlib encoder, whose sizes the thresholds were tuned on.
constexpr int kCompressionLevel = 5;

// The size of the raw DEFLATE stream (no zlib header or checksum) of `bytes`, or nothing.
std::optional<std::size_t> deflatedSize(const unsigned char* bytes, std::size_t size) {
    z_stream stream{};
    int status = deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        Logging::debug("Compression error: " + std::string(stream.msg ? stream.msg : zError(status)));
        return std::nullopt;
    }
    std::vector<unsigned char> output(deflateBound(&stream, static_cast<uLong>(size)));
    stream.next_in = const_cast<unsigned char*>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    status = deflate(&stream, Z_FINISH);
    const auto produced = stream.total_out;
    const std::string message = stream.msg ? stream.msg : zError(status);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        Logging::debug("Compression error: " + message);
        return std::nullopt;
    }
    return static_cast<std::size_t>(produced);
}

float ratioOf(const unsigned char* bytes, std::size_t size) {
    const auto compressed = deflatedSize(bytes, size);
    if (!compressed || *compressed == 0) return kInfinity;
    return static_cast<float>(size) / static_cast<float>(*compressed);
}

template <typename Token>
float tokenRatio(std::span<const Token> tokens) {
    // An empty list is compressed like any other: 0 raw bytes give a ratio of 0, so a window that decoded
    // no text is not mistaken for a repetitive one.
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * 4);
    for (const auto token : tokens) {
        const auto value = static_cast<std::uint32_t>(token);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
    return ratioOf(bytes.data(), bytes.size());
}

}  // namespace

float TextUtilities::compressionRatio(std::span<const std::int64_t> tokens) { return tokenRatio(tokens); }
float TextUtilities::compressionRatio(std::span<const int> tokens) { return tokenRatio(tokens); }

float TextUtilities::compressionRatio(std::string_view text) {
    if (text.empty()) return kInfinity;
    return ratioOf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

float compressionRatio(std::span<const std::int64_t> tokens) { return TextUtilities::compressionRatio(tokens); }
float compressionRatio(std::span<const int> tokens) { return TextUtilities::compressionRatio(tokens); }
float compressionRatio(std::string_view text) { return TextUtilities::compressionRatio(text); }

}  // namespace sonara
