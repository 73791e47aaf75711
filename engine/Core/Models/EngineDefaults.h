#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonara {

class ModelSupportConfig;  // engine/Core/Models/ModelSupportConfig.h

// The engine's fixed values. The tables are built on first use, once even when several threads
// arrive together, and never change.
struct Constants {
    Constants() = delete;

    // The delimiters of special-token texts such as "<|en|>".
    static constexpr std::string_view specialTokenCharacters = "<|>";
    static constexpr std::int64_t maxTokenContext = 224;
    static constexpr std::string_view defaultLanguageCode = "en";
    static constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
    // 30 s at 16 kHz: one model window.
    static constexpr std::int64_t defaultWindowSamples = 480000;
    // Marks that attach to the following word: " ' “ ¡ ¿ ( [ { -
    static constexpr std::string_view defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
    // Marks that attach to the preceding word: " ' . 。 , ， ! ！ ? ？ : ： ” ) ] } 、
    static constexpr std::string_view defaultAppendPunctuations =
        "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
    static constexpr std::string_view defaultRemoteConfigName = "config.json";

    // The model hub's base address, a build setting.
    static std::string_view defaultRemoteEndpoint();

    // Lower-case language name to code: 112 names, 100 codes.
    static const std::map<std::string, std::string>& languages();
    static const std::set<std::string>& languageCodes();

    // The built-in model-support table and the model folders it names.
    static const ModelSupportConfig& fallbackModelSupportConfig();
    static const std::vector<std::string>& knownModels();
};

}  // namespace sonara
