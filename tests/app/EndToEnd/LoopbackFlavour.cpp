// The build flavour of the end-to-end tests' `parlo`: the hub the test starts (PARLO_TEST_HUB_ENDPOINT), log
// lines on standard error, where the test reads them, and each take's audio in the file PARLO_TEST_TAKE_FILE
// when that is set, where the test hears what the take held. Only this build has it: the log never holds what
// was said.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Audio/AudioRecorder.h"
#include "app/BuildFlavour.h"

namespace parlo {
namespace {

// Records with `recorder` and writes each take to `file` (32-bit float samples, 16 kHz, mono) before handing
// it on, so the file is whole once the app logs the take.
class TakeWriter final : public Recording {
public:
    TakeWriter(std::unique_ptr<Recording> recorder, std::string file)
        : recorder_(std::move(recorder)), file_(std::move(file)) {}

    void start() override { recorder_->start(); }

    std::optional<std::vector<float>> stop() override {
        auto take = recorder_->stop();
        if (take) write(*take);
        return take;
    }

private:
    void write(const std::vector<float>& take) const {
        const std::string partial = file_ + ".partial";
        FILE* out = std::fopen(partial.c_str(), "wb");
        if (out == nullptr) return;
        const bool whole = std::fwrite(take.data(), sizeof(float), take.size(), out) == take.size();
        if (std::fclose(out) == 0 && whole) std::rename(partial.c_str(), file_.c_str());
    }

    std::unique_ptr<Recording> recorder_;
    std::string file_;
};

}  // namespace

BuildFlavour buildFlavour() {
    BuildFlavour flavour;
    if (const char* endpoint = std::getenv("PARLO_TEST_HUB_ENDPOINT")) flavour.hubEndpoint = endpoint;
    flavour.logToStandardError = true;
    if (const char* file = std::getenv("PARLO_TEST_TAKE_FILE")) {
        flavour.recorder = [file = std::string(file)](std::unique_ptr<Recording> recorder) {
            return std::make_unique<TakeWriter>(std::move(recorder), file);
        };
    }
    return flavour;
}

}  // namespace parlo
