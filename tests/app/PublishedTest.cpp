/*
 * Checks when a Published value calls its subscribers: at once with the current value, then on
 * each assignment while the subscription lasts. The callbacks append to a list, so the tests
 * compare the order of calls as well as their values.
 */
#include "app/Published.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlo {
namespace {

TEST(PublishedTest, ASubscriberGetsTheCurrentValueThenEverySetUntilCancelled) {
    Published<int> value{1};
    std::vector<std::string> seen;
    auto first = value.subscribe([&](int v) { seen.push_back("a" + std::to_string(v)); });
    value = 2;
    value = 2;  // announced again: equal values are sets too
    {
        // Ends with the block, without a cancel call: the 4 set afterwards reaches only the first
        // subscriber.
        auto second = value.subscribe([&](int v) { seen.push_back("b" + std::to_string(v)); });
        value = 3;
    }
    value = 4;
    first.cancel();
    value = 5;
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a2", "b2", "a3", "b3", "a4"}));
    EXPECT_EQ(value.value(), 5);
}

TEST(PublishedTest, SubscribersMayCancelAndSetWhileBeingCalled) {
    Published<int> value{0};
    std::vector<int> seen;
    Subscription other;
    Subscription self = value.subscribe([&](int v) {
        seen.push_back(v);
        if (v == 1) other.cancel();  // the other subscriber hears nothing more
        if (v == 1) value = 2;       // a nested set reaches everyone still subscribed
    });
    // Subscribed second, so it comes after the one that cancels it. Setting 1 records 1, cancels
    // this one before its 101, and the nested set then records only 2.
    other = value.subscribe([&](int v) { seen.push_back(100 + v); });
    value = 1;
    EXPECT_EQ(seen, (std::vector<int>{0, 100, 1, 2}));
    EXPECT_EQ(value.value(), 2);
}

}  // namespace
}  // namespace parlo
