#include "platform/sys/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::sys {
namespace {

TEST(JsonNestingTest, CountsOpenArraysAndObjectsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::optional<std::size_t> beyond;
    };
    const Case cases[] = {
        {"", 1, std::nullopt},
        {"[[1]]", 2, std::nullopt},
        {"[[1]]", 1, 1},
        {"{\"a\": {\"b\": []}}", 3, std::nullopt},
        {"{\"a\": {\"b\": []}}", 2, 12},
        {"[\"[[[[\"]", 1, std::nullopt},     // brackets in a string
        {"[\"\\\"[[[\"]", 1, std::nullopt},  // an escaped quote does not end the string
        {"[\"\\\\\", [[]]]", 2, 8},          // an escaped backslash does
        {"[][][][]", 1, std::nullopt},       // closed as often as opened
        {"]]]][[", 1, 5},                    // stray closers never go below zero
    };
    for (const auto& c : cases) EXPECT_EQ(jsonNestingBeyond(c.text, c.limit), c.beyond) << c.text;
    EXPECT_EQ(jsonNestingBeyond(std::string(maxJsonNesting, '[')), std::nullopt);
    EXPECT_EQ(jsonNestingBeyond(std::string(maxJsonNesting + 1, '[')), maxJsonNesting);
}

}  // namespace
}  // namespace platform::sys
