/*
 * Turns JSON text into a shared, read-only RapidJSON document. readJsonFile() loads the file and
 * hands its text to parseJson(), which checks the nesting depth, then parses, and reports a
 * failure of either step as invalidData with an offset.
 */
#include "platform/hub/JsonFile.h"

#include <rapidjson/error/en.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/hub/HubError.h"
#include "platform/sys/JsonNesting.h"
#include "platform/sys/RegularFile.h"

namespace platform::hub {

JsonDocument parseJson(std::string_view text, std::string_view source) {
    // Has to come before Parse(): RapidJSON's default parser recurses once per level, so very deep
    // input could exhaust the stack before any parse error was reported.
    if (const auto offset = sys::jsonNestingBeyond(text)) {
        throw HubError(HubError::Kind::invalidData, "Invalid JSON in " + std::string(source) + " at offset " +
                                                        std::to_string(*offset) + ": nested more than " +
                                                        std::to_string(sys::maxJsonNesting) + " levels deep");
    }
    auto document = std::make_shared<rapidjson::Document>();
    // No full-precision number parsing: nothing reads a fraction from the hub's files, and RapidJSON 1.1.0's
    // full-precision path misreads a zero with an exponent ("0e-56"), counting the leading zeros of nothing.
    constexpr unsigned flags = rapidjson::kParseNanAndInfFlag;
    // The length is passed because a string_view need not end in a zero byte. Parse() copies the
    // strings it keeps, so the document outlives `text`, as readJsonFile() needs for its local
    // buffer.
    document->Parse<flags>(text.data(), text.size());
    if (document->HasParseError()) {
        throw HubError(HubError::Kind::invalidData, "Invalid JSON in " + std::string(source) + " at offset " +
                                                        std::to_string(document->GetErrorOffset()) + ": " +
                                                        rapidjson::GetParseError_En(document->GetParseError()));
    }
    return document;
}

JsonDocument readJsonFile(const std::filesystem::path& file) {
    std::string why;
    const auto text = sys::readRegularFile(file, why);
    if (!text) throw HubError(HubError::Kind::io, "I/O error: cannot read " + file.string() + ": " + why);
    return parseJson(*text, file.string());
}

}  // namespace platform::hub
