/*
 * Turns command-line options into engine settings and a loaded engine. The addTo methods bind
 * options to fields of ModelOptions and DecodingFlags; after parsing, config() and options()
 * translate those fields, leaving the engine's own default where an optional one was not given.
 * loadEngine takes the local folder or calls downloadModel for one, then creates the engine and
 * loads its models. Failures of the hub, the model folder or the language name become
 * CommandError, each with the exit status for its cause.
 */
#include "tools/sonara/CommandOptions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelSupportConfig.h"
#include "engine/Core/Text/TokenSampler.h"
#include "engine/Utilities/Logging.h"
#include "platform/hub/HubError.h"
#include "platform/sys/Printable.h"
#include "tools/sonara/CommandError.h"
#include "tools/sonara/ProgressBar.h"

namespace tools::cli {

using sonara::DecodingOptions;
using sonara::Sonara;
using sonara::SonaraConfig;

namespace {

// A variable that is set but empty counts as unset, so no blank token is passed to the hub.
std::optional<std::string> hubToken() {
    const char* token = std::getenv(hubTokenVariable);
    if (token == nullptr || *token == '\0') return std::nullopt;
    return std::string(token);
}

// The variant to fetch: the one asked for, or the default the repository's support table gives
// this machine.
std::string chosenVariant(const ModelOptions& model, const std::string& repo, const std::string& endpoint) {
    // A named variant is used as it stands, without fetching the support table.
    if (model.model) return *model.model;
    return Sonara::fetchModelSupportConfig(repo, model.downloadBase, hubToken(),
                                           std::string(sonara::Constants::defaultRemoteConfigName), endpoint)
        .modelSupport(Sonara::deviceName())
        .defaultModel;
}

// A threshold's value: a finite number, or "none".
const CLI::Validator thresholdValue(
    [](std::string& value) -> std::string {
        // A validator accepts a value by returning an empty string; other text is the error
        // message.
        if (value == "none") return {};
        try {
            std::size_t used = 0;
            const float number = std::stof(value, &used);
            // stof stops at the first character it cannot use, so the whole text must have been
            // consumed: "0.6x" parses as 0.6 but uses 3 of 4 characters. Text without a number, or
            // one out of range, throws and reaches the message below.
            if (used == value.size() && std::isfinite(number)) return {};
        } catch (const std::exception&) {
        }
        return "not a number or none: " + value;
    },
    "NUMBER|none");

}  // namespace

// A range check alone lets "nan" through, as every comparison with it is false.
const CLI::Validator& finiteNumber() {
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the program.
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            try {
                std::size_t used = 0;
                // The operands must stay in this order, as stof sets used on the left before it is
                // compared on the right.
                if (std::isfinite(std::stof(value, &used)) && used == value.size()) return {};
            } catch (const std::exception&) {
            }
            return "not a finite number: " + value;
        },
        "NUMBER");
    return validator;
}

namespace {

// Three cases are kept apart: an option not given leaves the engine's threshold, "none" removes
// the check, and a number replaces the threshold. The conversion relies on thresholdValue having
// accepted the text during parsing.
void applyThreshold(const std::optional<std::string>& given, std::optional<float>& threshold) {
    if (!given) return;
    threshold = *given == "none" ? std::nullopt : std::optional<float>(std::stof(*given));
}

}  // namespace

// The options are bound to this object's fields by reference, so it has to outlive the parsing of
// the command. The verbose flag counts its uses: -vv gives 2.
void ModelOptions::addHubOptionsTo(CLI::App& command) {
    command.add_option("--download-base", downloadBase,
                       "Folder the hub downloads are kept in (default: ~/Documents/huggingface)");
    command.add_option("--model-repo", modelRepo,
                       std::string("Hub repository of the models (default: ") + defaultModelRepo + ")");
    command.add_option("--endpoint", endpoint,
                       "Model hub address (default: " + std::string(sonara::Constants::defaultRemoteEndpoint()) + ")");
    command.add_flag("-v,--verbose", verbosity, "Log the engine's work to standard error (twice: in detail)");
}

void ModelOptions::addTo(CLI::App& command) {
    auto* path = command.add_option("--model-path", modelPath, "A local model folder; nothing is downloaded");
    auto* name = command.add_option("--model", model,
                                    "Model variant to download, e.g. tiny or large-v3 (default: this machine's)");
    // Giving both is a parse error, since a local folder leaves no variant to choose.
    path->excludes(name);
    command.add_option("--tokenizer-folder", tokenizerFolder,
                       "Folder searched for tokenizer.json before the model folder and the hub");
    addHubOptionsTo(command);
}

// Optional fields that were not given are either passed on unset or skipped, so that the config
// keeps its default.
SonaraConfig ModelOptions::config() const {
    SonaraConfig config;
    config.modelFolder = modelPath;
    config.model = model;
    if (downloadBase) config.downloadBase = *downloadBase;
    config.modelRepo = modelRepo;
    config.modelToken = hubToken();
    config.modelEndpoint = endpoint;
    if (tokenizerFolder) config.tokenizerFolder = *tokenizerFolder;
    // No -v leaves logging off, one logs at info level and two or more at debug level.
    config.verbose = verbosity > 0;
    config.logLevel = verbosity > 1 ? sonara::Logging::LogLevel::debug : sonara::Logging::LogLevel::info;
    // Both are off because loadEngine downloads and loads in steps of its own, which lets it
    // report each failure with a different exit status.
    config.load = false;
    config.download = false;
    return config;
}

// Values are checked for form and range while parsing. The language is the exception: it is looked
// up in options(), so an unknown one is reported there.
void DecodingFlags::addTo(CLI::App& command) {
    command.add_option("-l,--language", language, "Spoken language, as a code (en) or a name (english)");
    command.add_option("--task", task, "transcribe, or translate into English")
        ->check(CLI::IsMember({"transcribe", "translate"}));
    command.add_option("--temperature", temperature, "Sampling temperature of the first attempt")
        ->check(finiteNumber() & CLI::Range(0.0f, 10.0f));
    command
        .add_option("--temperature-increment-on-fallback", temperatureIncrementOnFallback,
                    "Added to the temperature at each fallback")
        ->check(finiteNumber() & CLI::Range(0.0f, 10.0f));
    command.add_option("--temperature-fallback-count", temperatureFallbackCount, "Attempts after the first")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{100}));
    command.add_flag("--word-timestamps", wordTimestamps, "Time every word");
    command.add_flag("--without-timestamps", withoutTimestamps, "Decode without timestamp tokens");
    command.add_option("--chunking-strategy", chunkingStrategy, "none, or vad to cut long audio at silences")
        ->check(CLI::IsMember({"none", "vad"}));
    command.add_option("--concurrent-worker-count", concurrentWorkerCount, "Inputs transcribed at once (0: all)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1024}));
    command.add_option("--sample-length", sampleLength, "Most tokens decoded per window")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{224}));
    // Thresholds are held as text so that "none" fits beside numbers and differs from an option
    // not given; applyThreshold converts them later.
    const auto addThreshold = [&command](const std::string& name, std::optional<std::string>& value,
                                         const std::string& what) {
        command.add_option(name, value, what + " (a number, or none for no check)")->check(thresholdValue);
    };
    addThreshold("--compression-ratio-threshold", compressionRatioThreshold,
                 "Fall back when the text compresses better than this");
    addThreshold("--log-prob-threshold", logProbThreshold, "Fall back when the average log-probability is lower");
    addThreshold("--first-token-log-prob-threshold", firstTokenLogProbThreshold,
                 "Fall back when the first token's log-probability is lower");
    addThreshold("--no-speech-threshold", noSpeechThreshold, "Skip a window whose no-speech probability is higher");
    // The flag is stored in the opposite sense to the engine's suppressBlank, and options()
    // inverts it.
    command.add_flag("--no-suppress-blank", allowBlank, "Let a window begin with a blank or end at once");
    command.add_option("--seed", seed, "Seed of the sampling at raised temperatures (default 0)");
}

DecodingOptions DecodingFlags::options() const {
    DecodingOptions options;
    // What people read and what subtitle players show holds no control tokens; the segments' tokens keep them.
    options.skipSpecialTokens = true;
    // A window that opens with a blank or the end of text is what the model says of silence; speech loses
    // its first words to it.
    options.suppressBlank = !allowBlank;
    // The prompt's positions decoded against the window's own audio rather than taken from a cache made
    // against silence (three decoder steps a window).
    options.usePrefillCache = false;
    // This takes effect outside the returned options, so calling this method also sets the seed
    // for sampling.
    sonara::setSamplingSeed(seed);
    if (language) {
        const auto code = languageCode(*language);
        if (!code) throw CommandError(ExitStatus::usage, "unknown language \"" + *language + "\"");
        options.language = *code;
    }
    // Without a language the model's own guess beats a fixed English prompt.
    options.detectLanguage = !language.has_value();
    // Anything but "translate", including no task at all, means transcribe.
    options.task = task == "translate" ? sonara::DecodingTask::translate : sonara::DecodingTask::transcribe;
    // From here on, an optional value that was not given leaves the engine's default in place.
    if (temperature) options.temperature = *temperature;
    if (temperatureIncrementOnFallback) options.temperatureIncrementOnFallback = *temperatureIncrementOnFallback;
    if (temperatureFallbackCount) options.temperatureFallbackCount = *temperatureFallbackCount;
    options.wordTimestamps = wordTimestamps;
    options.withoutTimestamps = withoutTimestamps;
    if (chunkingStrategy) options.chunkingStrategy = sonara::chunkingStrategyFromRawValue(*chunkingStrategy);
    if (concurrentWorkerCount) options.concurrentWorkerCount = *concurrentWorkerCount;
    if (sampleLength) options.sampleLength = *sampleLength;
    applyThreshold(compressionRatioThreshold, options.compressionRatioThreshold);
    applyThreshold(logProbThreshold, options.logProbThreshold);
    applyThreshold(firstTokenLogProbThreshold, options.firstTokenLogProbThreshold);
    applyThreshold(noSpeechThreshold, options.noSpeechThreshold);
    return options;
}

// Matching ignores ASCII case and tries codes before names, so "EN" and "English" both give "en".
// Text that is neither gives nothing, and the caller decides how to report it.
std::optional<std::string> languageCode(const std::string& codeOrName) {
    std::string lower = codeOrName;
    // The parameter is unsigned char because tolower is undefined for the negative values that a
    // plain char may hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (sonara::Constants::languageCodes().contains(lower)) return lower;
    const auto& names = sonara::Constants::languages();
    if (const auto found = names.find(lower); found != names.end()) return found->second;
    return std::nullopt;
}

std::filesystem::path downloadModel(const ModelOptions& model) {
    const std::string repo = model.modelRepo.value_or(defaultModelRepo);
    const std::string endpoint = model.endpoint.value_or(std::string(sonara::Constants::defaultRemoteEndpoint()));
    std::optional<std::filesystem::path> base;
    if (model.downloadBase) base = *model.downloadBase;
    try {
        // Choosing the variant may itself contact the hub, so it sits inside the try and its
        // failure is reported like that of the download.
        const std::string variant = chosenVariant(model, repo, endpoint);
        ProgressBar bar("Downloading");
        // The callback holds the bar by reference, which works because the bar lives until this
        // call has returned.
        return Sonara::download(variant, base, false, repo, hubToken(), endpoint,
                                [&bar](const platform::hub::Progress& progress) {
                                    bar.show(progress.fractionCompleted());
                                });
    } catch (const std::exception& error) {
        throw CommandError(ExitStatus::unavailable, "cannot get the model from " + repo + ": " + error.what());
    }
}

std::shared_ptr<Sonara> loadEngine(const ModelOptions& model) {
    auto config = model.config();
    // The folder is now set in either case, which the error message below relies on when it
    // dereferences it.
    if (!config.modelFolder) config.modelFolder = downloadModel(model).string();
    auto engine = Sonara::create(config);
    try {
        // The model folder is already local here, so a hub error is put down to the tokenizer and
        // ends as unavailable. Any other exception is blamed on the model folder and ends as a
        // config error.
        engine->loadModels(false);
    } catch (const platform::hub::HubError& error) {
        throw CommandError(ExitStatus::unavailable, std::string("cannot get the tokenizer: ") + error.what());
    } catch (const std::exception& error) {
        throw CommandError(ExitStatus::config,
                           "cannot load the model from " + *config.modelFolder + ": " + error.what());
    }
    return engine;
}

// Line breaks and tabs become spaces first, so the words around them stay apart: "a\nb" gives "a
// b", and a "\r\n" pair gives two spaces. Control characters that remain are left to printable,
// which is why it runs second.
std::string oneLine(const std::string& message) {
    std::string line = message;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return platform::sys::printable(line, platform::sys::Escape::controls);
}

}  // namespace tools::cli
