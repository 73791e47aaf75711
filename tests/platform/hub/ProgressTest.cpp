/*
 * Checks the arithmetic of Progress: each file is one unit filled by a share from 0 to 1, and the
 * byte counts are derived from those shares and the file sizes. Shares never shrink, and finish()
 * fills whatever is left.
 */
#include <gtest/gtest.h>

#include "platform/hub/Progress.h"

namespace platform::hub {
namespace {

TEST(ProgressTest, SharesOnlyGrowAndFinishFillsEveryUnit) {
    struct Step {
        std::size_t index;
        double share;
        bool changed;
        double completed;
    };
    // With three files, 0.25 after 0.5 is ignored, 2.0 counts as 1.0, index 3 is out of range and
    // -1.0 changes nothing. The sum ends at 0.75 + 1 + 1 = 2.75, and 2.75 / 3 gives 91.7%.
    const Step steps[] = {
        {0, 0.5, true, 0.5},  {0, 0.25, false, 0.5}, {1, 1.0, true, 1.5},    {2, 2.0, true, 2.5},
        {3, 0.5, false, 2.5}, {0, 0.75, true, 2.75}, {1, -1.0, false, 2.75},
    };
    Progress progress(3);
    double lastFraction = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.index);
        EXPECT_EQ(progress.advance(step.index, step.share), step.changed);
        EXPECT_DOUBLE_EQ(progress.completedUnitCount(), step.completed);
        EXPECT_GE(progress.fractionCompleted(), lastFraction);
        lastFraction = progress.fractionCompleted();
    }
    EXPECT_EQ(progress.description(), "2.75 of 3 files (91.7%)");
    progress.finish();
    EXPECT_EQ(progress.totalUnitCount(), 3);
    EXPECT_EQ(progress.completedUnitCount(), 3.0);
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    EXPECT_FALSE(progress.advance(2, 1.0));
}

TEST(ProgressTest, NoFilesIsCompleteOnlyOnceFinished) {
    // Zero units would mean dividing by zero, so the fraction stays 0 until finish() is called.
    Progress progress(0);
    EXPECT_EQ(progress.fractionCompleted(), 0.0);
    EXPECT_FALSE(progress.advance(0, 1.0));
    progress.finish();
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    EXPECT_EQ(progress.description(), "0.00 of 0 files (100.0%)");
}

TEST(ProgressTest, BytesFollowEachFilesShareOfItsSize) {
    // The total exceeds a signed 32-bit integer, and the empty file adds nothing.
    Progress progress(3, {1000, 0, 3'000'000'000});
    EXPECT_EQ(progress.bytesTotal(), 3'000'001'000u);
    EXPECT_EQ(progress.bytesCompleted(), 0u);
    progress.advance(0, 0.5);
    progress.advance(2, 0.25);
    EXPECT_EQ(progress.bytesCompleted(), 500u + 750'000'000u);
    progress.finish();
    EXPECT_EQ(progress.bytesCompleted(), progress.bytesTotal());
    EXPECT_EQ(Progress(2).bytesTotal(), 0u);  // sizes unknown
}

}  // namespace
}  // namespace platform::hub
