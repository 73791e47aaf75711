#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/hub/HubError.h"
#include "platform/hub/TempFile.h"
#include "tests/platform/hub/ScratchFolder.h"

namespace platform::hub {
namespace {

// A snapshot sweeps the temporary folder for partial files no longer wanted while other downloads create theirs
// there: the sweep may take a new file's lock before its writer does, and the writer takes another name.
TEST(TempFileConcurrencyTest, WritersCreateTheirFilesWhileASweepRemovesUnusedOnes) {
    loopback::ScratchFolder scratch;
    const auto temporary = scratch.path() / "tmp";
    std::atomic<bool> writing{true};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (writing) {
            TempFile::removeUnused(temporary, [](std::string_view) { return false; });
            ++sweeps;
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 400; ++i) {
                try {
                    TempFile file(scratch.path() / ("file-" + std::to_string(w) + ".bin"), temporary, "o/n");
                    file.append("bytes");
                    file.commit();
                } catch (const HubError& error) {
                    if (failures++ == 0) ADD_FAILURE() << error.what();
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    writing = false;
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(sweeps.load(), 0);
    for (int w = 0; w < 4; ++w) {
        EXPECT_EQ(loopback::readFile(scratch.path() / ("file-" + std::to_string(w) + ".bin")), "bytes");
    }
}

}  // namespace
}  // namespace platform::hub
