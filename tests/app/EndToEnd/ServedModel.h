#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace parlo::testing {

// A model folder on a loopback hub as the app downloads it: every file below `model` in the repository's folder
// `into` (weights through the CDN, as a hub's large files go), with `tokenizer`'s tokenizer.json and
// tokenizer_config.json beside them. Throws std::runtime_error when a folder or a tokenizer file is missing.
inline void serveModel(platform::hub::loopback::TestHub& hub, const std::string& repo, const std::string& into,
                       const std::filesystem::path& model, const std::filesystem::path& tokenizer) {
    namespace fs = std::filesystem;
    using platform::hub::loopback::readFile;
    if (!fs::is_directory(model)) throw std::runtime_error(model.string() + " is not a folder");
    for (const auto& entry : fs::recursive_directory_iterator(model)) {
        if (!entry.is_regular_file()) continue;
        hub.putFile(repo, into + "/" + fs::relative(entry.path(), model).generic_string(), readFile(entry.path()),
                    true);
    }
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        const auto file = tokenizer / name;
        if (!fs::is_regular_file(file)) throw std::runtime_error(file.string() + " is missing");
        hub.putFile(repo, into + "/" + name, readFile(file));
    }
}

}  // namespace parlo::testing
