/*
 * Releases eight threads together onto the shared constant tables and the log signposter, then
 * compares the addresses and sizes they saw. Each thread writes only to its own slot of the result
 * vectors, and the main thread reads those slots after joining, so no lock is needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Utilities/Logging.h"

namespace sonara {
namespace {

// Every thread that arrives first at once gets the same, fully built tables.
TEST(ConstantsConcurrencyTest, TablesAreBuiltOnceUnderConcurrentFirstUse) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const void*> languages(kThreads), codes(kThreads), config(kThreads), known(kThreads),
        signposters(kThreads);
    std::vector<std::size_t> sizes(kThreads);
    {
        // Leaving this scope destroys the vector, and each jthread joins in its destructor, so the
        // checks below see finished results.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                codes[i] = &Constants::languageCodes();
                languages[i] = &Constants::languages();
                config[i] = &Constants::fallbackModelSupportConfig();
                known[i] = &Constants::knownModels();
                signposters[i] = &Logging::TranscribeTask::signposter();
                sizes[i] = Constants::languageCodes().size() + Constants::knownModels().size();
            });
        }
    }
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(languages[i], languages[0]);
        EXPECT_EQ(codes[i], codes[0]);
        EXPECT_EQ(config[i], config[0]);
        EXPECT_EQ(known[i], known[0]);
        EXPECT_EQ(signposters[i], signposters[0]);
    }
    // 100 language codes plus 22 known models.
    for (const auto size : sizes) EXPECT_EQ(size, 122u);
}

}  // namespace
}  // namespace sonara
