/*
 * Runs a table of strings through printable() twice, once with Escape::controls and once with the
 * default mode, and compares each result with its own expected column.
 */
#include "platform/sys/Printable.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::sys {
namespace {

TEST(PrintableTest, WritesWhatATerminalWouldActOnAsHex) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string controls;
        std::string controlsAndQuotes;
    };
    // The default mode also escapes the backslash, so a literal \x41 in the input comes out as
    // \x5Cx41 and cannot be taken for an escape.
    const Case cases[] = {
        {"plain words", "plain words", "plain words"},
        {"\x1b]0;title\a\x1b[2J", "\\x1B]0;title\\x07\\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J"},
        {"cut\0here"s, "cut\\x00here", "cut\\x00here"},
        {"line\nbreak\ttab\rdel\x7f", "line\\x0Abreak\\x09tab\\x0Ddel\\x7F", "line\\x0Abreak\\x09tab\\x0Ddel\\x7F"},
        {"say \"\\x41\"", "say \"\\x41\"", "say \\x22\\x5Cx41\\x22"},
        {"запись ✓", "запись ✓", "запись ✓"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text, Escape::controls), c.controls);
        EXPECT_EQ(printable(c.text), c.controlsAndQuotes);
    }
}

}  // namespace
}  // namespace platform::sys
