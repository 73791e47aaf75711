// Model-size detection and tokenizer loading: the engine's step and the lookup it relies on.
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Results/ResultWriter.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubClient.h"
#include "platform/tokenizer/BpeTokenizer.h"

namespace sonara {
namespace fs = std::filesystem;
using platform::hub::HubClient;
using platform::hub::HubClientOptions;
using platform::tokenizer::BpeTokenizer;

namespace {

// A model's vocabulary size is read from the width of its decoder's logits. The three sizes are
// consecutive, so they are compared exactly rather than by range, and 51864 also decides in
// loadTokenizerIfNeeded whether the model counts as multilingual.
constexpr std::int64_t englishVocabularySize = 51864;
constexpr std::int64_t multilingualVocabularySize = 51865;
constexpr std::int64_t largeV3VocabularySize = 51866;

// The files a tokenizer is built from; the hub download fetches only these.
constexpr const char* tokenizerFile = "tokenizer.json";
// The local search looks for tokenizer.json alone. A folder that lacks this second file is still
// chosen, then turned down by loadLocalTokenizer, which sends the load on to the hub.
constexpr const char* tokenizerConfigFile = "tokenizer_config.json";

HubClient tokenizerClient(const std::optional<fs::path>& downloadBase, bool useBackgroundSession,
                          const std::optional<std::string>& endpoint = std::nullopt) {
    HubClientOptions options;
    options.downloadBase = downloadBase;
    options.useBackgroundSession = useBackgroundSession;
    options.endpoint = endpoint;
    return HubClient(std::move(options));
}

// The tokenizer of a local folder; nothing (after a debug line, and with `why` set) when its configuration
// is absent or any of its files fails to read or build.
std::shared_ptr<const WhisperTokenizer> loadLocalTokenizer(const HubClient& client, const fs::path& folder,
                                                           std::string& why) {
    try {
        // An empty answer means the configuration is absent; a read that throws lands in the catch
        // below. Both end in a null return with the reason in `why`, so the caller can go on to
        // the download.
        if (!client.readTokenizerConfig(folder)) {
            Logging::debug("Tokenizer configuration not found in local config");
            why = (folder / tokenizerConfigFile).string() + " is missing";
            return nullptr;
        }
        // The tokenizer reads both files itself; the client's read above only answers whether the
        // configuration is there and well-formed.
        std::shared_ptr<const platform::tokenizer::Tokenizer> tokenizer = BpeTokenizer::fromFolder(folder);
        Logging::debug("Loading tokenizer from " + folder.string());
        return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
    } catch (const std::exception& error) {
        Logging::debug("Error loading local tokenizer: " + std::string(error.what()));
        why = error.what();
        return nullptr;
    }
}

}  // namespace

// The vocabulary size picks the family and the encoder width picks the size within it: 51865 with
// 1280 gives largev2, while 51864 with 384 gives tinyEn. A width that is not listed falls back to
// the family's base model without a log line, so 51864 with 1280 gives baseEn. For 51866 the width
// is not looked at.
ModelVariant ModelUtilities::detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
    switch (logitsDim) {
        case englishVocabularySize:
            switch (encoderDim) {
                case 384: return ModelVariant::tinyEn;
                case 768: return ModelVariant::smallEn;
                case 1024: return ModelVariant::mediumEn;
                default: return ModelVariant::baseEn;
            }
        case multilingualVocabularySize:
            switch (encoderDim) {
                case 384: return ModelVariant::tiny;
                case 768: return ModelVariant::small;
                case 1024: return ModelVariant::medium;
                case 1280: return ModelVariant::largev2;
                default: return ModelVariant::base;
            }
        case largeV3VocabularySize: return ModelVariant::largev3;
        default:
            Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                           ", defaulting to base variant");
            return ModelVariant::base;
    }
}

// The result serves both as the hub repository to download and as the key for its local folder, so
// a change here moves both together.
std::string ModelUtilities::tokenizerNameForVariant(ModelVariant variant) {
    return "openai/whisper-" + std::string(description(variant));
}

// Tries one local folder first and the hub second. The result is never null: a load that fails on
// both ways ends in an exception.
std::shared_ptr<const WhisperTokenizer> ModelUtilities::loadTokenizer(
    ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
    const std::vector<fs::path>& additionalSearchPaths, bool useBackgroundSession,
    const std::optional<std::string>& endpoint) {
    const std::string repo = tokenizerNameForVariant(variant);
    const HubClient client = tokenizerClient(tokenizerFolder, useBackgroundSession, endpoint);
    const fs::path repoLocation = client.localRepoLocation(repo);

    // Order is priority: the client's own location for the repository, then the tokenizer folder
    // if one is given, then the caller's extra paths in their order.
    std::vector<fs::path> searchPaths{repoLocation};
    if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);
    searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<fs::path> found;
    for (const auto& folder : searchPaths) {
        const fs::path file = folder / tokenizerFile;
        std::error_code ignored;  // an unreadable place counts as not found
        const bool exists = fs::exists(file, ignored);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (exists ? "found" : "not found"));
        if (exists) {
            // The first folder with a tokenizer.json settles the search. If its files turn out to
            // be unusable, the later folders are not tried and the hub is next.
            found = folder;
            break;
        }
    }

    std::string localProblem;
    if (found) {
        Logging::debug("Found local tokenizer at " + found->string());
        // On failure localProblem now holds the reason, and control falls through to the download.
        if (auto tokenizer = loadLocalTokenizer(client, *found, localProblem)) return tokenizer;
    } else {
        Logging::debug("No tokenizer found in any local search paths");
    }

    Logging::debug("Downloading tokenizer from Hub at " + fileURLString(repoLocation.string()));
    fs::path downloaded;
    try {
        downloaded = client.snapshot(repo, "main", {tokenizerFile, tokenizerConfigFile});
    } catch (const std::exception& error) {
        // A broken local tokenizer is the problem to report; the hub was only the way out of it.
        if (localProblem.empty()) throw;
        // `found` has a value here, because only loadLocalTokenizer fills localProblem and it runs
        // only for a found folder.
        throw WhisperError::tokenizerUnavailable("The tokenizer in " + found->string() + " cannot be used (" +
                                                 localProblem + "), and the hub download failed: " + error.what());
    }
    std::shared_ptr<const platform::tokenizer::Tokenizer> tokenizer = BpeTokenizer::fromFolder(downloaded);
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), repoLocation);
}

// Needs a decoder and an encoder that can report their sizes, since the variant is worked out from
// them. With a tokenizer already set it returns at once and leaves the variant and the
// multilingual flag as they are.
void Sonara::loadTokenizerIfNeeded() {
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Sonara, skipping load");
        return;
    }
    const auto decoder = textDecoder();
    const auto logitsSize = decoder->logitsSize();
    const auto embedSize = audioEncoder()->embedSize();
    // Thrown before any engine state changes.
    if (!logitsSize || !embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    // Decided before the tokenizer loads, so they stay even when that load fails.
    decoder->setIsModelMultilingual(*logitsSize != englishVocabularySize);
    const ModelVariant variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
    setModelVariant(variant);

    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    const auto start = std::chrono::steady_clock::now();

    std::vector<Path> searchPaths;
    if (const auto folder = modelFolder()) {
        searchPaths.push_back(*folder);
        // This client only works out a path below the model folder and downloads nothing, so it
        // needs neither a background session nor an endpoint.
        searchPaths.push_back(
            tokenizerClient(*folder, false).localRepoLocation(ModelUtilities::tokenizerNameForVariant(variant)));
    }
    auto loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths, useBackgroundDownloadSession(),
                                                modelEndpoint());

    // The time covers the local search and, where one was needed, the download. If the load
    // throws, neither the timing nor the tokenizer is set, so a later call tries again.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto timings = currentTimings();
    timings.tokenizerLoadTime = seconds;
    setCurrentTimings(timings);
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + Logging::formatTimestamp(static_cast<float>(seconds)) + "s");
}

}  // namespace sonara
