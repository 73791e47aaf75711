/*
 * Builds small trees of Progress objects and checks how a child's count reaches its parent. A
 * child is linked with a number of the parent's units; while it runs it moves only the parent's
 * fraction, and once it finishes those units join the parent's completed count. Cancelling goes
 * the other way, from parent to child.
 */
#include "platform/sys/Progress.h"

#include <gtest/gtest.h>

namespace {

using platform::sys::Progress;

TEST(ProgressTest, ChildrenCountWithTheirPledgedUnits) {
    auto parent = Progress::make(10);
    auto first = Progress::make(4);
    auto second = Progress::make(2);
    parent->addChild(first, 5);
    parent->addChild(second, 5);

    first->setCompletedUnitCount(2);
    // The first child is half done and holds 5 of 10 units: 2/4 * 5/10 = 0.25.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.25);
    EXPECT_EQ(parent->completedUnitCount(), 0);

    first->setCompletedUnitCount(4);  // finished: its units move into the parent's count
    EXPECT_EQ(parent->completedUnitCount(), 5);
    second->setCompletedUnitCount(1);
    // 5 finished units plus half of the second child's 5: 7.5 / 10.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.75);
    second->setCompletedUnitCount(2);
    EXPECT_TRUE(parent->isFinished());
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}

TEST(ProgressTest, FinishingPropagatesThroughGrandparents) {
    auto root = Progress::make(1);
    auto middle = Progress::make(1);
    auto leaf = Progress::make(3);
    root->addChild(middle, 1);
    middle->addChild(leaf, 1);
    leaf->setCompletedUnitCount(3);
    EXPECT_TRUE(middle->isFinished());
    EXPECT_TRUE(root->isFinished());
}

TEST(ProgressTest, EdgeCases) {
    auto empty = Progress::make();
    EXPECT_DOUBLE_EQ(empty->fractionCompleted(), 0.0);
    EXPECT_FALSE(empty->isFinished());

    auto parent = Progress::make(2);
    auto done = Progress::make(1);
    done->setCompletedUnitCount(1);
    parent->addChild(done, 1);  // already finished: counted at once
    parent->addChild(done, 1);  // a second parent link is ignored
    EXPECT_EQ(parent->completedUnitCount(), 1);

    auto other = Progress::make(1);
    parent->addChild(other, 1);
    parent->cancel();
    EXPECT_TRUE(other->isCancelled());
}

}  // namespace
