#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/SonaraConfig.h"

// The options the subcommands share and how they become engine settings.
namespace tools::cli {

// The hub token is read from this environment variable only, never from the command line, so it
// stays out of shell histories and process listings.
inline constexpr const char* hubTokenVariable = "HF_TOKEN";
inline constexpr const char* defaultModelRepo = "ferroxinc/sonara-coreml";

// Where the model comes from: a local folder, or a variant downloaded from a hub repository.
struct ModelOptions {
    std::optional<std::string> modelPath;
    std::optional<std::string> model;
    std::optional<std::string> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> endpoint;
    std::optional<std::string> tokenizerFolder;
    int verbosity = 0;  // 0 silent, 1 info, 2 and more debug

    void addTo(CLI::App& command);
    // The hub part alone (download needs no engine).
    void addHubOptionsTo(CLI::App& command);
    sonara::SonaraConfig config() const;
};

// The decoding options a person is likely to change.
struct DecodingFlags {
    std::optional<std::string> language;
    std::string task = "transcribe";
    std::optional<float> temperature;
    std::optional<float> temperatureIncrementOnFallback;
    std::optional<std::int64_t> temperatureFallbackCount;
    bool wordTimestamps = false;
    bool withoutTimestamps = false;
    std::optional<std::string> chunkingStrategy;
    std::optional<std::int64_t> concurrentWorkerCount;
    std::optional<std::int64_t> sampleLength;
    // A number, or "none" to switch the check off.
    std::optional<std::string> compressionRatioThreshold;
    std::optional<std::string> logProbThreshold;
    std::optional<std::string> firstTokenLogProbThreshold;
    std::optional<std::string> noSpeechThreshold;
    // Blank suppression at a window's first token is on unless this is set.
    bool allowBlank = false;
    // The seed of sampling at raised temperatures: one input decodes the same way on every run.
    std::uint32_t seed = 0;

    void addTo(CLI::App& command);
    // Throws CommandError (usage) for a language that is neither a known code nor a known name. Sets the
    // process's sampling seed.
    sonara::DecodingOptions options() const;
};

// Accepts finite numbers only (NaN and infinities fail, which a range check alone lets through).
const CLI::Validator& finiteNumber();

// The language code of a code or an English language name in any case; nothing when unknown.
std::optional<std::string> languageCode(const std::string& codeOrName);

// The local folder of the model the options name, downloaded (with a progress bar) when needed:
// the --model variant, or this machine's default one from the repository's support table. Throws
// CommandError (unavailable) when the hub cannot deliver it.
std::filesystem::path downloadModel(const ModelOptions& model);

// An engine for the model options: loaded, with its tokenizer. Failures become CommandError:
// config for a local folder that cannot be loaded, unavailable when the hub cannot deliver.
std::shared_ptr<sonara::Sonara> loadEngine(const ModelOptions& model);

// The message of an error as one line: line breaks and tabs become blanks, other control characters (a file's
// name may hold them) \xNN.
std::string oneLine(const std::string& message);

}  // namespace tools::cli
