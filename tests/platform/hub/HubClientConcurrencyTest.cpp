/*
 * Runs the hub client and its progress object from several threads at once. One client serves four
 * threads that write into the same folders, a stop request from another thread ends a stalled
 * download, and one progress object takes writers and a reader together. Threads are joined by
 * leaving a scope, so the checks after it see finished work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/hub/HubClient.h"
#include "tests/platform/hub/HubFixture.h"

namespace platform::hub {
namespace {

using loopback::modelRepo;
using loopback::readFile;
using loopback::seedFiles;
using Clock = std::chrono::steady_clock;

const std::string otherRepo = "openai/whisper-tiny";

class HubClientConcurrencyTest : public loopback::HubFixture {};

TEST_F(HubClientConcurrencyTest, ThreadsSnapshotThroughOneClientIntoSharedFolders) {
    hub.putFile(otherRepo, "tokenizer.json", loopback::bytesOf(50'000, 7), true);
    hub.putFile(otherRepo, "tokenizer_config.json", "{}");
    const auto hubClient = client();
    // An interrupted download left a partial file, which the racing writers of that file each want to continue.
    const std::string weights = "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors";
    hub.setBodyFault(weights, loopback::BodyFault::cut);
    // The cut body makes this snapshot throw and leaves the partial file behind for the threads
    // below.
    EXPECT_THROW(hubClient.snapshot(modelRepo, "main", {weights}), HubError);
    hub.setBodyFault(weights, loopback::BodyFault::none);
    std::atomic<int> failures{0};
    {
        // The inner scope joins all four threads at its end; the files are compared after that.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value, since the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                try {
                    // Even and odd threads take different repositories, so two threads race for
                    // each one.
                    hubClient.snapshot(i % 2 == 0 ? modelRepo : otherRepo, "main", {"*"});
                } catch (const std::exception& error) {
                    // An exception that left the thread function would end the whole process, so
                    // it is turned into a test failure here.
                    ADD_FAILURE() << error.what();
                    ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    for (const auto& file : seedFiles()) EXPECT_EQ(readFile(repoFolder() / file.path), file.content) << file.path;
    const auto other = base() / "models" / "openai" / "whisper-tiny";
    EXPECT_EQ(readFile(other / "tokenizer.json"), loopback::bytesOf(50'000, 7));
    // Racing writers each used their own temporary file, one of them the partial one; none is left behind.
    for (const auto& name : scratch.files()) EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
}

TEST_F(HubClientConcurrencyTest, StopFromAnotherThreadEndsAStalledTransfer) {
    hub.setBodyFault("openai_whisper-tiny/AudioEncoder.mlmodelc/weights.safetensors", loopback::BodyFault::stall);
    // Far longer than the 2 seconds allowed below, so the hub resuming by itself cannot make the
    // test pass.
    hub.setStall(std::chrono::seconds(8));
    const auto patient = options();  // only the stop may end the transfer
    std::stop_source stop;
    std::jthread stopper([&] {
        // Gives the snapshot time to reach the stalled body before the stop comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto start = Clock::now();
    const auto error = loopback::hubErrorOf(
        [&] { HubClient(patient).snapshot(modelRepo, "main", {"*AudioEncoder*"}, {}, stop.get_token()); });
    EXPECT_EQ(error.kind(), HubError::Kind::cancelled);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(ProgressConcurrencyTest, WritersAndReadersShareOneProgress) {
    constexpr int files = 4;
    constexpr int steps = 200;
    Progress progress(files);
    std::atomic<bool> done{false};
    // The reader samples while the writers run; the fraction may stand still but must not fall
    // from one look to the next.
    std::jthread reader([&] {
        double last = 0;
        while (!done.load()) {
            const double now = progress.fractionCompleted();
            EXPECT_GE(now, last);
            last = now;
            (void)progress.description();
        }
    });
    {
        std::vector<std::jthread> writers;
        for (int f = 0; f < files; ++f) {
            writers.emplace_back([&, f] {
                // Each writer owns one file index and finishes it at 200 / 200 = 1, so four files
                // add up to 4.
                for (int s = 1; s <= steps; ++s) progress.advance(static_cast<std::size_t>(f), double(s) / steps);
            });
        }
    }
    // Set after the writers are joined. Without it the reader would loop on and its destructor
    // would wait for it without end.
    done = true;
    EXPECT_DOUBLE_EQ(progress.completedUnitCount(), files);
}

}  // namespace
}  // namespace platform::hub
