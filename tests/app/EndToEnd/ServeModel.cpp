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
#include <iostream>
#include <stdexcept>
#include <string>

#include "app/Model/ModelDownloader.h"
#include "app/Model/Transcriber.h"
#include "tests/app/EndToEnd/ServedModel.h"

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
        platform::hub::loopback::TestHub hub;
        parlo::testing::serveModel(hub, repo, "openai_whisper-" + variant, argv[1], argv[2]);
        std::cout << hub.endpoint() << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "parlo-serve-model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
