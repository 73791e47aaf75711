#pragma once

#include <rapidjson/document.h>

#include <filesystem>
#include <memory>
#include <string_view>

// JSON files of a downloaded folder, parsed with RapidJSON. NaN, Infinity and -Infinity are
// accepted as numbers, as tokenizer files written by Python carry them.
namespace platform::hub {

using JsonDocument = std::shared_ptr<const rapidjson::Document>;

// Throws HubError(io) when the file cannot be read and HubError(invalidData) when it is not JSON;
// both messages name the file and the parse error's offset.
JsonDocument readJsonFile(const std::filesystem::path& file);

// The same for text already in memory; `source` names it in errors.
JsonDocument parseJson(std::string_view text, std::string_view source);

}  // namespace platform::hub
