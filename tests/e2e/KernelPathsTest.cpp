// One recording's result, whatever computes it: bit for bit the same for every thread count on one kernel
// path, and the same text on the AVX2 and the AVX-512 paths where the processor has both.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

bool processorHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}

// What a transcription says, without the run's own timings: every segment's text, tokens, times and scores.
nlohmann::json withoutTimings(nlohmann::json result) {
    result.erase("timings");
    return result;
}

TEST(KernelPaths, ThreadCountsGiveOneResultAndBothPathsOneText) {
    testing::TestFolder folder;
    // The held-out phrases, the bundled samples and, where the shared data is, a recording of a person.
    std::vector<std::filesystem::path> files;
    const auto phrases = heldOutPhrases();
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        files.push_back(folder / ("phrase-" + std::to_string(i) + ".wav"));
        fixtures::writeWav(files.back().string(), recorded(phrases[i]));
    }
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(PARLO_SOURCE_ROOT) / "samples")) {
        if (entry.path().extension() == ".flac") files.push_back(entry.path());
    }
    const std::filesystem::path person = std::filesystem::path(PARLO_SHARED_DATA) / "whisper-assets" / "jfk.flac";
    if (std::filesystem::exists(person)) files.push_back(person);

    struct Run {
        std::string kernels;
        std::string threads;
        std::vector<nlohmann::json> results;
    };
    std::vector<Run> runs;
    for (const char* threads : {"1", "3", "8"}) runs.push_back({"", threads, {}});
    if (processorHasAvx512()) {
        for (const char* threads : {"2", "8"}) runs.push_back({"avx2", threads, {}});
    }
    for (auto& run : runs) {
        const auto out = folder / ("out-" + run.kernels + "-" + run.threads);
        std::filesystem::create_directory(out);
        std::vector<std::string> environment{"PARLO_THREADS=" + run.threads};
        if (!run.kernels.empty()) environment.push_back("PARLO_KERNELS=" + run.kernels);
        const auto transcribed = transcribe(files, out, "json", {}, environment);
        ASSERT_EQ(transcribed.exitCode, 0) << transcribed.printed;
        for (const auto& file : files) run.results.push_back(withoutTimings(resultFor(file, out)));
    }

    const Run& first = runs.front();
    for (const auto& run : runs) {
        const bool samePath = run.kernels == first.kernels;
        SCOPED_TRACE((run.kernels.empty() ? std::string("best kernels") : run.kernels) + ", " + run.threads +
                     " threads");
        for (std::size_t f = 0; f < files.size(); ++f) {
            if (samePath) {
                EXPECT_EQ(run.results[f], first.results[f]) << files[f];
            } else {
                EXPECT_EQ(run.results[f].at("text"), first.results[f].at("text")) << files[f];
            }
        }
    }
}

}  // namespace
}  // namespace parlo::e2e
