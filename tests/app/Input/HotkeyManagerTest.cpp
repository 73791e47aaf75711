/*
 * Feeds HotkeyManager scripted key events in place of a keyboard and checks which of its press,
 * release and chord callbacks run, in what order and when. A test pushes events into ScriptedKeys,
 * which makes its pipe readable; the started manager drains them, and the callbacks arrive later,
 * while waitFor() or qWait() runs the Qt event loop. The manager owns the source, so a test may
 * use its raw pointer only while that manager lives.
 */
#include "app/Input/HotkeyManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using platform::desktop::KeyEvent;
using testing::AppLogCapture;
using testing::qtApplication;
using testing::waitFor;

// Key events from a script: each push makes a pipe readable, as an X connection's socket would be.
class ScriptedKeys final : public platform::desktop::KeyEventSource {
public:
    ScriptedKeys() {
        // O_NONBLOCK lets drain() read until the pipe is empty and then get an error instead of
        // hanging the test. If pipe2() fails, both descriptors become -1, so push() fails its
        // expectation rather than writing to an arbitrary descriptor.
        if (::pipe2(fds_, O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ScriptedKeys() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // The events are queued before the byte is written, so a reader woken by the pipe finds them
    // there. One byte stands for a whole batch: two pushes before a drain leave two bytes, and a
    // single drain() returns both batches in order.
    void push(std::vector<KeyEvent> events) {
        pending_.insert(pending_.end(), events.begin(), events.end());
        const char byte = 1;
        EXPECT_EQ(::write(fds_[1], &byte, 1), 1);
    }
    int fd() const override { return fds_[0]; }
    // Empties the pipe as well as the queue; a byte left behind would keep the descriptor readable
    // and wake the reader with nothing to give it. The bytes are only a signal, so their number is
    // ignored. `draining` is true just for the length of this call, which lets a callback tell
    // whether it was run from inside the reading.
    std::vector<KeyEvent> drain() override {
        draining = true;
        char bytes[64];
        while (::read(fds_[0], bytes, sizeof bytes) > 0) {
        }
        std::vector<KeyEvent> events(pending_.begin(), pending_.end());
        pending_.clear();
        ++drains;
        draining = false;
        return events;
    }
    bool draining = false;
    int drains = 0;

private:
    int fds_[2];
    std::deque<KeyEvent> pending_;
};

class HotkeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override { qtApplication(); }

    // A manager over `keys`, which the test keeps using after the manager has taken it.
    HotkeyManager managerOver(ScriptedKeys*& keys) {
        // `keys` is filled in when the manager calls this factory, so the caller's variable must
        // still exist then. The pointer doesn't own the source and dangles once the manager has
        // destroyed it.
        return HotkeyManager([&keys](std::string&) {
            auto source = std::make_unique<ScriptedKeys>();
            keys = source.get();
            return source;
        });
    }
};

TEST_F(HotkeyManagerTest, ReportsEachEdgeOnceInOrderAfterTheReadingReturned) {
    ScriptedKeys* keys = nullptr;
    HotkeyManager manager = managerOver(keys);
    std::vector<std::string> calls;
    bool calledWhileReading = false;
    manager.onPress = [&] {
        // `|=` keeps the flag once a callback has run inside drain(), so a later, well-timed one
        // can't hide it.
        calledWhileReading |= keys->draining;
        calls.push_back("press");
    };
    manager.onRelease = [&] {
        calledWhileReading |= keys->draining;
        calls.push_back("release");
    };
    manager.start();
    ASSERT_TRUE(manager.isListening());
    // A release with no press before it (the key was held when we started), repeats of both edges.
    keys->push({KeyEvent::release, KeyEvent::press, KeyEvent::press, KeyEvent::press});
    // With the batch above that makes seven events but three changes: the leading release is
    // dropped, three presses count as one, two releases count as one, and the last press begins a
    // new hold.
    keys->push({KeyEvent::release, KeyEvent::release, KeyEvent::press});
    ASSERT_TRUE(waitFor([&] { return calls.size() >= 3; }));
    QTest::qWait(50);  // nothing else is on its way
    EXPECT_EQ(calls, (std::vector<std::string>{"press", "release", "press"}));
    EXPECT_FALSE(calledWhileReading);
}

TEST_F(HotkeyManagerTest, AnotherKeyDownWhileTheKeyIsHeldIsAChordReportedOncePerPress) {
    using enum KeyEvent;
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;
        std::vector<std::string> calls;
    };
    // Another key counts only between a press and its release: the fourth case has one before and
    // one after the hold and gets no chord. The last case shows that a new press allows a new
    // chord.
    const Case cases[] = {
        {"a plain hold", {press, release}, {"press", "release"}},
        {"AltGr and a key", {press, otherKeyPress, release}, {"press", "chord", "release"}},
        {"AltGr and several keys", {press, otherKeyPress, otherKeyPress, release}, {"press", "chord", "release"}},
        {"other keys while the key is up", {otherKeyPress, press, release, otherKeyPress}, {"press", "release"}},
        {"a chord in each of two presses",
         {press, otherKeyPress, release, press, otherKeyPress, release},
         {"press", "chord", "release", "press", "chord", "release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKeys* keys = nullptr;
        HotkeyManager manager = managerOver(keys);
        std::vector<std::string> calls;
        manager.onPress = [&] { calls.push_back("press"); };
        manager.onRelease = [&] { calls.push_back("release"); };
        manager.onChord = [&] { calls.push_back("chord"); };
        manager.start();
        // A plain hold after the case: once it has arrived, everything before it has too.
        auto events = c.events;
        events.insert(events.end(), {press, release});
        keys->push(events);
        auto expected = c.calls;
        expected.insert(expected.end(), {"press", "release"});
        // "AltGr and a key" waits for five calls: its own three and the two of the added hold.
        // `>=` also ends the wait when there are surplus calls, which the comparison then shows.
        ASSERT_TRUE(waitFor([&] { return calls.size() >= expected.size(); }));
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(HotkeyManagerTest, CallsTheCallbackSetAtDeliveryTime) {
    ScriptedKeys* keys = nullptr;
    HotkeyManager manager([&keys](std::string&) {
        auto source = std::make_unique<ScriptedKeys>();
        keys = source.get();
        source->push({KeyEvent::press});  // waiting before start: read at once by start()
        return source;
    });
    std::vector<std::string> calls;
    manager.onPress = [&] { calls.push_back("first"); };
    manager.start();
    EXPECT_TRUE(calls.empty());  // the edge is queued, not delivered inside start()
    // No event loop has run since start(), so the press is still queued. A callback copied when
    // the event was read would give "first" below.
    manager.onPress = [&] { calls.push_back("second"); };
    ASSERT_TRUE(waitFor([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
}

TEST_F(HotkeyManagerTest, WithoutAListenerItLogsWhyAndStaysSilent) {
    AppLogCapture log;
    // A factory reports failure by returning null and putting the reason in `why`, which ends up
    // in the log line checked below.
    HotkeyManager manager([](std::string& why) -> std::unique_ptr<platform::desktop::KeyEventSource> {
        why = "the X server has no XInput 2 extension";
        return nullptr;
    });
    bool called = false;
    manager.onPress = manager.onRelease = [&] { called = true; };
    manager.start();
    QTest::qWait(20);
    EXPECT_FALSE(manager.isListening());
    EXPECT_FALSE(called);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "hotkey: failed to create key listener — the X server has no XInput 2 extension"});
}

TEST_F(HotkeyManagerTest, EdgesPendingWhenTheManagerGoesAreDropped) {
    bool called = false;
    {
        // The manager dies at the end of this block without the event loop having run since
        // start(), so the press is still undelivered. `called` lives outside the block because a
        // callback that outlived the manager would write to it during the wait below.
        HotkeyManager manager([](std::string&) {
            auto source = std::make_unique<ScriptedKeys>();
            source->push({KeyEvent::press});
            return source;
        });
        manager.onPress = [&] { called = true; };
        manager.start();
    }
    QTest::qWait(20);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace parlo
