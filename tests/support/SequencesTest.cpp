/*
 * Checks splitting a list into batches and removing duplicates without changing the order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/Sequences.h"

namespace ferrox {
namespace {

// The last batch may be shorter, and a size beyond the list gives one batch. A negative size gives
// no batches, while zero throws.
TEST(SequencesTest, Batched) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_EQ(batched(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_EQ(batched(std::vector<int>{}, 2), (std::vector<std::vector<int>>{}));
    EXPECT_EQ(batched(std::vector<int>{1, 2, 3}, 10), (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_EQ(batched(five, 1).size(), 5u);
    EXPECT_TRUE(batched(five, -3).empty());
    EXPECT_THROW(batched(five, 0), std::invalid_argument);
}

// The first occurrence fixes the position: 3, 1, 3, 2, 1 becomes 3, 1, 2, without sorting.
TEST(SequencesTest, OrderedSetKeepsFirstOccurrences) {
    EXPECT_EQ(orderedSet(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b"}), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(orderedSet(std::vector<int>{}).empty());
}

}  // namespace
}  // namespace ferrox
