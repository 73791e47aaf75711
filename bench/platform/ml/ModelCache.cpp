/*
 * Keeps one generated Whisper encoder and decoder per folder, together with a small file naming
 * their size. Writing goes to a temporary sibling folder first, models before size file, and a
 * single rename then puts the whole set in place. Looking up trusts a folder only when the size
 * file matches the request and both model folders exist, so a write that stopped half-way is not
 * found. The writer returns its result through the same lookup.
 */
#include "bench/platform/ml/ModelCache.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/ml/AudioEncoderNetwork.h"
#include "platform/ml/TextDecoderNetwork.h"
#include "tools/ml/WhisperModelWriter.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Written last, so its presence says the models beside it are complete, and which size they are.
constexpr const char* sizeFileName = "size";

fs::path modelFolder(const fs::path& folder, std::string_view kind) {
    return folder / (std::string(kind) + ".mlmodelc");
}

}  // namespace

std::optional<CachedWhisperModel> findCachedWhisperModel(const fs::path& folder, std::string_view size) {
    const auto dimensions = tools::ml::WhisperDimensions::named(size);
    std::ifstream sizeFile(folder / sizeFileName);
    std::string written;
    // A missing size file fails in getline. getline also drops the newline the writer adds, so the
    // text compares equal to the bare size name.
    if (!dimensions || !std::getline(sizeFile, written) || written != size) return std::nullopt;
    CachedWhisperModel model{*dimensions, modelFolder(folder, platform::ml::AudioEncoderNetwork::kind),
                             modelFolder(folder, platform::ml::TextDecoderNetwork::kind)};
    if (!fs::is_directory(model.audioEncoder) || !fs::is_directory(model.textDecoder)) return std::nullopt;
    return model;
}

CachedWhisperModel writeCachedWhisperModel(const fs::path& folder, std::string_view size) {
    const auto dimensions = tools::ml::WhisperDimensions::named(size);
    if (!dimensions) throw std::invalid_argument("no Whisper size named " + std::string(size));
    auto target = fs::absolute(folder).lexically_normal();
    // "/a/tiny/" has an empty filename and becomes "/a/tiny". Otherwise the suffix added below
    // would name a folder inside the target instead of beside it.
    if (target.filename().empty()) target = target.parent_path();  // a trailing slash
    if (fs::exists(target) && !fs::is_empty(target)) {
        throw std::runtime_error(target.string() + " holds something other than a " + std::string(size) + " model");
    }
    fs::create_directories(target.parent_path());
    // A sibling normally lies on the same file system as the target, which rename needs: it cannot
    // move a folder across file systems.
    std::string partial = target.string() + ".partial-XXXXXX";
    if (::mkdtemp(partial.data()) == nullptr) {
        throw std::runtime_error("cannot create a folder beside " + target.string());
    }
    try {
        tools::ml::TestModelOptions options;
        options.weightType = weightType;
        options.contextPrefill = false;
        tools::ml::writeWhisperTestModels(partial, *dimensions, options);
        std::ofstream sizeFile(fs::path(partial) / sizeFileName);
        sizeFile << size << '\n';
        // Closing first flushes the buffer, so a failed write, on a full disk for example, shows
        // in the check that follows.
        sizeFile.close();
        if (!sizeFile) throw std::runtime_error("cannot write into " + partial);
        fs::rename(partial, target);  // rename(2) replaces an empty folder
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing here, which would replace
        // the exception being passed on.
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    return *findCachedWhisperModel(target, size);
}

fs::path defaultModelCache(std::string_view size) {
    return fs::temp_directory_path() / ("parlo-bench-models-" + std::string(size));
}

}  // namespace bench
