#include "platform/hub/JsonFile.h"

#include <rapidjson/error/en.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/hub/HubError.h"
#include "platform/sys/JsonNesting.h"

namespace platform::hub {

JsonDocument parseJson(std::string_view text, std::string_view source) {
    if (const auto offset = sys::jsonNestingBeyond(text)) {
        throw HubError(HubError::Kind::invalidData, "Invalid JSON in " + std::string(source) + " at offset " +
                                                        std::to_string(*offset) + ": nested more than " +
                                                        std::to_string(sys::maxJsonNesting) + " levels deep");
    }
    auto document = std::make_shared<rapidjson::Document>();
    constexpr unsigned flags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag;
    document->Parse<flags>(text.data(), text.size());
    if (document->HasParseError()) {
        throw HubError(HubError::Kind::invalidData,
                       "Invalid JSON in " + std::string(source) + " at offset " +
                           std::to_string(document->GetErrorOffset()) + ": " +
                           rapidjson::GetParseError_En(document->GetParseError()));
    }
    return document;
}

JsonDocument readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw HubError(HubError::Kind::io, "I/O error: cannot open " + file.string());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw HubError(HubError::Kind::io, "I/O error: cannot read " + file.string());
    return parseJson(text, file.string());
}

}  // namespace platform::hub
