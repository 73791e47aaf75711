/*
 * Compares and hashes audio devices so that composed and decomposed spellings of one name count as
 * equal. Both operations take the name through canonical(), which keeps equal devices at equal
 * hashes; a change to how one treats names must be made in the other too.
 */
#include "engine/Core/Audio/AudioDevice.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace sonara {
namespace {

// The NFC form of UTF-8 text; text ICU cannot normalise stays as it is.
std::string canonical(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const auto source = icu::UnicodeString::fromUTF8(text);
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
    // ICU functions return at once when handed a failed status, so an error left by isNormalized()
    // is cleared before normalising.
    status = U_ZERO_ERROR;
    const auto normalised = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string result;
    normalised.toUTF8String(result);
    return result;
}

}  // namespace

bool operator==(const AudioDevice& lhs, const AudioDevice& rhs) {
    return lhs.id == rhs.id && (lhs.name == rhs.name || canonical(lhs.name) == canonical(rhs.name));
}

std::size_t AudioDevice::hashValue() const {
    std::size_t seed = std::hash<std::uint32_t>{}(id);
    seed ^= std::hash<std::string>{}(canonical(name)) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

}  // namespace sonara
