// parlo-serve-model: a model folder on a model hub on loopback, as the end-to-end test serves the bundled model,
// for the app's loopback build (PARLO_TEST_HUB_ENDPOINT) to download as its own.
//
//   parlo-serve-model MODEL_FOLDER TOKENIZER_FOLDER [REPOSITORY [VARIANT]]
//
// Every file below MODEL_FOLDER, and TOKENIZER_FOLDER's tokenizer.json and tokenizer_config.json beside them, go
// into the repository's folder "openai_whisper-VARIANT" (by default the app's repository and variant). The hub's
// endpoint is printed on a line of its own once it answers; it serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "app/Model/ModelDownloader.h"
#include "app/Model/Transcriber.h"
#include "tests/platform/hub/ScratchFolder.h"
#include "tests/platform/hub/TestHub.h"

namespace {

namespace fs = std::filesystem;
using platform::hub::loopback::readFile;
using platform::hub::loopback::TestHub;

void serveFolder(TestHub& hub, const std::string& repo, const std::string& into, const fs::path& model) {
    if (!fs::is_directory(model)) throw std::runtime_error(model.string() + " is not a folder");
    for (const auto& entry : fs::recursive_directory_iterator(model)) {
        if (!entry.is_regular_file()) continue;
        // Weights go through the CDN as a hub's large files do.
        hub.putFile(repo, into + "/" + fs::relative(entry.path(), model).generic_string(), readFile(entry.path()), true);
    }
}

void serveTokenizer(TestHub& hub, const std::string& repo, const std::string& into, const fs::path& tokenizer) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        const auto file = tokenizer / name;
        if (!fs::is_regular_file(file)) throw std::runtime_error(file.string() + " is missing");
        hub.putFile(repo, into + "/" + name, readFile(file));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: parlo-serve-model MODEL_FOLDER TOKENIZER_FOLDER [REPOSITORY [VARIANT]]\n";
        return 2;
    }
    const std::string repo = argc > 3 ? argv[3] : parlo::ModelSource::defaultRepo;
    const std::string variant = argc > 4 ? argv[4] : parlo::Transcriber::modelName;
    // The signals wait for sigwait below, in every thread the hub starts; one a shell set to be ignored (as it
    // does for a background job) would never arrive.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : {SIGINT, SIGTERM}) {
        ::signal(signal, SIG_DFL);
        sigaddset(&stop, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        TestHub hub;
        const std::string into = "openai_whisper-" + variant;
        serveFolder(hub, repo, into, argv[1]);
        serveTokenizer(hub, repo, into, argv[2]);
        std::cout << hub.endpoint() << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "parlo-serve-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
