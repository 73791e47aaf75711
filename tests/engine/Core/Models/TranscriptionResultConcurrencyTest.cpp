/*
 * Stresses one shared TranscriptionResult with eight writer threads and two readers, then checks
 * the totals. Nested scopes set the order: the writers are joined first, then the flag drops, then
 * the readers are joined, and the final counts are read on one thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/Core/Models/TranscriptionResult.h"

namespace sonara {
namespace {

// Appends from many threads while others read and encode: every append survives, and every read
// sees a whole list.
TEST(TranscriptionResultConcurrencyTest, ConcurrentAppendsLoseNothing) {
    constexpr int kWriters = 8;
    constexpr int kAppendsPerWriter = 200;
    auto result = std::make_shared<TranscriptionResult>("", std::vector<TranscriptionSegment>{}, "en");
    std::atomic<bool> writing{true};
    {
        std::vector<std::jthread> readers;
        for (int r = 0; r < 2; ++r) {
            // A failed ASSERT in this lambda only returns from it, which ends that reader and
            // leaves the other threads running.
            readers.emplace_back([&] {
                while (writing.load()) {
                    const auto segments = result->segments();
                    for (std::size_t i = 0; i < segments.size(); ++i) ASSERT_EQ(segments[i].text, "s");
                    const auto json = result->encode();
                    ASSERT_TRUE(json["segments"].is_array());
                }
            });
        }
        {
            std::vector<std::jthread> writers;
            for (int w = 0; w < kWriters; ++w) {
                writers.emplace_back([&, w] {
                    for (int i = 0; i < kAppendsPerWriter; ++i) {
                        result->modifySegments([&](std::vector<TranscriptionSegment>& segments) {
                            // Ids are unique across writers: writer 2 at step 5 adds 2 * 200 + 5 =
                            // 405, and writer 3 starts at 600.
                            segments.push_back(TranscriptionSegment{.id = w * kAppendsPerWriter + i, .text = "s"});
                        });
                        result->modifyTimings([](TranscriptionTimings& timings) { timings.totalDecodingLoops += 1; });
                        result->modifyText([](std::string& text) { text += "x"; });
                    }
                });
            }
        }
        // Must come after the writers' scope and before the readers' scope closes, since joining
        // the readers would otherwise wait forever on their loop.
        writing.store(false);
    }
    const auto segments = result->segments();
    ASSERT_EQ(segments.size(), static_cast<std::size_t>(kWriters * kAppendsPerWriter));
    std::set<std::int64_t> ids;
    for (const auto& segment : segments) ids.insert(segment.id);
    // A set drops duplicates, so equal sizes prove 1600 different segments, not just 1600 entries.
    EXPECT_EQ(ids.size(), segments.size());
    EXPECT_EQ(result->timings().totalDecodingLoops, kWriters * kAppendsPerWriter);
    EXPECT_EQ(result->text().size(), static_cast<std::size_t>(kWriters * kAppendsPerWriter));
}

}  // namespace
}  // namespace sonara
