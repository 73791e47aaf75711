/*
 * Checks when two audio devices count as the same: the ids must match and the names must be
 * canonically equivalent Unicode, with case still mattering. Equal pairs must also hash alike,
 * which a hash set depends on.
 */
#include "engine/Core/Audio/AudioDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace sonara {
namespace {

TEST(AudioDeviceTest, EqualityUsesCanonicalEquivalenceAndHashAgrees) {
    const std::string composed = "Micro \xC3\xA9l\xC3\xA9ment";      // "é" as U+00E9
    const std::string decomposed = "Micro e\xCC\x81le\xCC\x81ment";  // "e" + U+0301
    struct Case {
        AudioDevice lhs;
        AudioDevice rhs;
        bool equal;
    };
    const std::vector<Case> cases = {
        {{7, composed}, {7, decomposed}, true},
        {{7, "USB Mic"}, {7, "USB Mic"}, true},
        {{7, "USB Mic"}, {7, "USB mic"}, false},
        {{7, "USB Mic"}, {8, "USB Mic"}, false},
        {{7, ""}, {7, ""}, true},
        {{7, composed}, {8, decomposed}, false},
    };
    const std::hash<AudioDevice> hash;
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.lhs.id << " " << c.lhs.name << " / " << c.rhs.id << " " << c.rhs.name;
        if (c.equal) {
            // Only equal pairs are compared, because unequal devices may share a hash without
            // breaking anything.
            EXPECT_EQ(hash(c.lhs), hash(c.rhs)) << c.lhs.name;
        }
    }
    // The two spellings of one name collapse into a single entry and "other" adds the second. With
    // differing hashes both spellings could stay in the set.
    const std::unordered_set<AudioDevice> devices = {{7, composed}, {7, decomposed}, {7, "other"}};
    EXPECT_EQ(devices.size(), 2u);
}

TEST(AudioDeviceTest, SameIdentityDifferentNamesAreUnequal) {
    const AudioDevice first{42, "Built-in Microphone"};
    const AudioDevice second{42, "External Microphone"};
    EXPECT_EQ(first.id, second.id);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace sonara
