#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioInputConfig.h"
#include "engine/Core/Configurations/ModelComputeOptions.h"
#include "engine/Core/SonaraStages.h"
#include "engine/Utilities/Logging.h"

namespace sonara {

// What an engine is built from. Every field is stored as given; absent values take the engine's defaults
// when it is constructed (see Sonara).
struct SonaraConfig {
    using Path = std::filesystem::path;

    // Model variant to download (matched against the repository's model folders); none = the device default.
    std::optional<std::string> model;
    // Base folder of the hub client's downloads; none = the client's default.
    std::optional<Path> downloadBase;
    // Hub repository of the model folders; none = "ferroxinc/sonara-coreml".
    std::optional<std::string> modelRepo;
    // Hub access token. Never logged.
    std::optional<std::string> modelToken;
    // Hub endpoint; none = Constants::defaultRemoteEndpoint().
    std::optional<std::string> modelEndpoint;
    // A local model folder; when given nothing is downloaded.
    std::optional<std::string> modelFolder;
    // Download base of the tokenizer files; none = downloadBase.
    std::optional<Path> tokenizerFolder;
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputConfig> audioInputConfig;
    // Replacement stages; none = the engine's own.
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    // Extra filters handed to the text decoder, run before its own.
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    // Used when a transcription asks for voice-activity chunking; none = an energy detector per call.
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    // Whether the engine writes log lines at all, and at which threshold.
    bool verbose = false;
    Logging::LogLevel logLevel = Logging::LogLevel::info;
    // Prewarm during construction; none counts as false.
    std::optional<bool> prewarm;
    // Load during construction; none = load exactly when modelFolder is given.
    std::optional<bool> load;
    // Allow the set-up to download the model.
    bool download = true;
    bool useBackgroundDownloadSession = false;
};

}  // namespace sonara
