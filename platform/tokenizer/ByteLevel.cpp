#include "platform/tokenizer/ByteLevel.h"

#include <unicode/utf8.h>

#include <array>

#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

// Characters from U+0100 stand for the bytes that are not printable Latin-1; the highest is below this.
constexpr char32_t byteCharLimit = 0x100 + 68;

struct ByteTables {
    std::array<std::string, 256> charOfByte;
    std::array<int, byteCharLimit> byteOfChar{};

    ByteTables() {
        byteOfChar.fill(-1);
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const char32_t c = printable ? static_cast<char32_t>(b) : next++;
            unicode::appendUtf8(c, charOfByte[b]);
            byteOfChar[c] = b;
        }
    }
};

const ByteTables& tables() {
    static const ByteTables instance;
    return instance;
}

enum class CharClass : std::uint8_t { letter, number, space, other };

CharClass classify(UChar32 c) {
    if (c < 0) return CharClass::other;
    const auto scalar = static_cast<char32_t>(c);
    if (unicode::isWhiteSpace(scalar)) return CharClass::space;
    if (unicode::isLetter(scalar)) return CharClass::letter;
    if (unicode::isNumber(scalar)) return CharClass::number;
    return CharClass::other;
}

// The ASCII classes, looked up without ICU on the common path.
const std::array<CharClass, 128>& asciiClasses() {
    static const auto table = [] {
        std::array<CharClass, 128> classes{};
        for (int c = 0; c < 128; ++c) classes[c] = classify(c);
        return classes;
    }();
    return table;
}

// Reads text one scalar at a time, keeping its class.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text), ascii_(asciiClasses()) {}

    std::size_t size() const { return text_.size(); }

    struct Scalar {
        UChar32 value;
        CharClass kind;
        std::size_t end;
    };

    Scalar at(std::size_t i) const {
        const auto byte = static_cast<std::uint8_t>(text_[i]);
        if (byte < 0x80) return {byte, ascii_[byte], i + 1};
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text_.data()), i, text_.size(), c);
        return {c, classify(c), i};
    }

    // The end of the run of `kind` scalars starting at `i`.
    std::size_t runEnd(std::size_t i, CharClass kind) const {
        while (i < text_.size()) {
            const Scalar s = at(i);
            if (s.kind != kind) break;
            i = s.end;
        }
        return i;
    }

    // Length of the contraction ('s 't 're 've 'm 'll 'd) at `i`, or 0.
    std::size_t contractionAt(std::size_t i) const {
        if (text_[i] != '\'' || i + 1 >= text_.size()) return 0;
        switch (text_[i + 1]) {
            case 's':
            case 't':
            case 'm':
            case 'd': return 2;
            case 'r':
            case 'v': return i + 2 < text_.size() && text_[i + 2] == 'e' ? 3 : 0;
            case 'l': return i + 2 < text_.size() && text_[i + 2] == 'l' ? 3 : 0;
            default: return 0;
        }
    }

private:
    std::string_view text_;
    const std::array<CharClass, 128>& ascii_;
};

// The end of the whitespace word starting at `i`: the run, less its last scalar when a
// non-space follows and the run is longer than one (`\s+(?!\S)`, else `\s+`).
std::size_t spaceWordEnd(const Scanner& scan, std::size_t i) {
    std::size_t lastStart = i;
    std::size_t end = i;
    while (end < scan.size()) {
        const auto s = scan.at(end);
        if (s.kind != CharClass::space) break;
        lastStart = end;
        end = s.end;
    }
    if (end == scan.size() || lastStart == i) return end;
    return lastStart;
}

}  // namespace

std::string ByteLevel::toChars(std::string_view bytes) {
    const auto& table = tables();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) out += table.charOfByte[static_cast<std::uint8_t>(b)];
    return out;
}

std::optional<std::string> ByteLevel::toBytes(std::string_view chars) {
    // Byte characters are all below U+0800: one or two UTF-8 bytes each. This runs for every
    // vocabulary token and merge rule while loading, so it reads UTF-8 by hand.
    const auto& table = tables();
    std::string out(chars.size(), '\0');
    std::size_t length = 0;
    for (std::size_t i = 0; i < chars.size();) {
        const auto lead = static_cast<std::uint8_t>(chars[i]);
        char32_t c;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < chars.size() &&
                   (static_cast<std::uint8_t>(chars[i + 1]) & 0xC0) == 0x80) {
            c = (static_cast<char32_t>(lead & 0x1F) << 6) | (static_cast<std::uint8_t>(chars[i + 1]) & 0x3F);
            i += 2;
        } else {
            return std::nullopt;
        }
        if (c >= byteCharLimit || table.byteOfChar[c] < 0) return std::nullopt;
        out[length++] = static_cast<char>(table.byteOfChar[c]);
    }
    out.resize(length);
    return out;
}

void ByteLevel::split(std::string_view text, std::vector<std::string_view>& words) {
    const Scanner scan(text);
    std::size_t i = 0;
    while (i < scan.size()) {
        std::size_t end;
        if (const std::size_t contraction = scan.contractionAt(i)) {
            end = i + contraction;
        } else {
            const auto first = scan.at(i);
            std::size_t bodyStart = i;
            CharClass kind = first.kind;
            // One leading U+0020 joins the letters, numbers or other characters after it.
            if (first.value == ' ' && first.end < scan.size()) {
                const auto next = scan.at(first.end);
                if (next.kind != CharClass::space) {
                    bodyStart = first.end;
                    kind = next.kind;
                }
            }
            end = kind == CharClass::space ? spaceWordEnd(scan, i) : scan.runEnd(bodyStart, kind);
        }
        words.push_back(text.substr(i, end - i));
        i = end;
    }
}

}  // namespace platform::tokenizer
