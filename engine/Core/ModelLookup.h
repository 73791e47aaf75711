#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Core/Models/ModelSupportConfig.h"
#include "engine/Core/Models/ModelVariant.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "support/ModelFiles.h"

namespace sonara {

// The support module's model-file helpers plus the engine's own: which models suit a device, and
// model folder names for display.
struct ModelUtilities : ferrox::ModelUtilities {
    // `config`'s support for the device, or the built-in table's when no config is given.
    static ModelSupport modelSupport(std::string_view deviceName, const ModelSupportConfig* config = nullptr);

    // The distinct model folders of repository-relative paths (the text before each path's first
    // "/"), keeping only folders of a known size: the size's description ends the name, or the name
    // contains "large". Ordered by the first size description each name contains, in size order,
    // then by name; names of no size come last.
    static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);

    // The Whisper size of a decoder vocabulary size and an encoder width. An unknown vocabulary size
    // gives base after an error line; "large" is never the answer (1280 wide is large-v2).
    static ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);
    // The hub repository of a size's tokenizer: "openai/whisper-" + its description.
    static std::string tokenizerNameForVariant(ModelVariant variant);

    // The size's tokenizer from the first of these folders holding "tokenizer.json": the hub
    // client's local copy of the tokenizer repository (under `tokenizerFolder`, or the client's
    // default base), `tokenizerFolder` itself, then `additionalSearchPaths` in order. A local folder
    // without "tokenizer_config.json", or whose files fail to load, gives way to a download of the
    // repository into the local copy from `endpoint` (none: the client's default endpoint); when that
    // download fails too, its error names the local folder's problem as well.
    static std::shared_ptr<const WhisperTokenizer> loadTokenizer(
        ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
        const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false,
        const std::optional<std::string>& endpoint = std::nullopt);
};

// Free form of ModelUtilities::modelSupport.
inline ModelSupport modelSupport(std::string_view deviceName, const ModelSupportConfig* config = nullptr) {
    return ModelUtilities::modelSupport(deviceName, config);
}

// Free form of ModelUtilities::loadTokenizer with no additional search paths.
inline std::shared_ptr<const WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    bool useBackgroundSession = false) {
    return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}

}  // namespace sonara
