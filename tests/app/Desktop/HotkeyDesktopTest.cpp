// The right Alt key on a real X server, typed with xdotool (through XTEST, as a keyboard would).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Input/HotkeyManager.h"
#include "platform/desktop/RawKeyListener.h"
#include "tests/app/Desktop/DesktopTest.h"
#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using testing::waitFor;

class HotkeyDesktopTest : public testing::DesktopTest {};

TEST_F(HotkeyDesktopTest, RightAltIsFoundByItsKeyName) {
    std::string why;
    const auto listener = platform::desktop::RawKeyListener::create(why);
    ASSERT_TRUE(listener) << why;
    EXPECT_EQ(listener->keycode(), 108);  // Xvfb's default map is pc105 with evdev keycodes
    EXPECT_FALSE(platform::desktop::RawKeyListener::create(why, "NOPE"));
    EXPECT_EQ(why, "the keyboard has no key named NOPE");
}

TEST_F(HotkeyDesktopTest, EachPressAndReleaseOfRightAltIsReportedOnceAndAChordBetweenThem) {
    struct Case {
        const char* name;
        const char* keys;  // xdotool arguments
        std::vector<std::string> edges;
    };
    // 108 is the right Alt key, 64 the left one and 50 the left Shift: Alt_R by name would press the left key on
    // this map.
    const Case cases[] = {
        {"press and release", "keydown 108 keyup 108", {"press", "release"}},
        {"left Alt alone", "keydown 64 keyup 64", {}},
        {"released while left Alt is held", "keydown 64 keydown 108 keyup 108 keyup 64", {"press", "release"}},
        {"left Alt pressed and released while held",
         "keydown 108 keydown 64 keyup 64 keyup 108",
         {"press", "chord", "release"}},
        {"repeated presses", "keydown 108 keydown 108 keydown 108 keyup 108", {"press", "release"}},
        {"AltGr typing: other keys between", "keydown 108 key a key shift+b keyup 108", {"press", "chord", "release"}},
        {"a key held down before", "keydown 50 keydown 108 keyup 108 keyup 50", {"press", "release"}},
        {"keys after the release", "keydown 108 keyup 108 key a", {"press", "release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyManager manager;
        std::vector<std::string> edges;
        manager.onPress = [&] { edges.push_back("press"); };
        manager.onRelease = [&] { edges.push_back("release"); };
        manager.onChord = [&] { edges.push_back("chord"); };
        manager.start();
        ASSERT_TRUE(manager.isListening());
        // A press and release after the case: when they have arrived, everything before them has too.
        run(std::string("xdotool ") + c.keys + " keydown 108 keyup 108");
        auto expected = c.edges;
        expected.insert(expected.end(), {"press", "release"});
        ASSERT_TRUE(waitFor([&] { return edges.size() >= expected.size(); })) << edges.size();
        EXPECT_EQ(edges, expected);
    }
}

}  // namespace
}  // namespace parlo
