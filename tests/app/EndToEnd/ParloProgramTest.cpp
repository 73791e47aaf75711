// The real program's start on a private X server (with a tray), before any model: what it does when it cannot
// or must not run, and what a settings file that is no settings file does to it.
#include <gtest/gtest.h>

#include <sysexits.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/app/EndToEnd/Program.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/TestFolder.h"
#include "tests/fixtures/XServer.h"

namespace parlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::onTheDesktop;
using testing::Program;

// Starts the built program on an X server shared by the whole suite and judges it from outside, by
// exit status, output lines and visible windows. SetUp points this process's environment at that
// display and at folders below the test's own home; a Program copies the environment when it is
// constructed, so a variable set later does not reach it. Where no X server came up, the tests
// skip, or fail if one is required. Destroying a Program kills its process, and the tests rely on
// that to end one run before the next.
class ParloProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop = fixtures::XServer::start(desktopWhy, {.tray = true, .xvfbArguments = {}});
    }
    static void TearDownTestSuite() { desktop.reset(); }
    void SetUp() override {
        if (!desktop) {
            // FAIL and GTEST_SKIP both return from SetUp, so the lines below can dereference
            // desktop, and googletest then leaves the test body out.
            if (fixtures::xServerRequired()) FAIL() << "no X server: " << desktopWhy;
            GTEST_SKIP() << "no X server: " << desktopWhy;
        }
        testing::qtApplication();
        fs::create_directories(runtime);
        // create_directories follows the umask, while the XDG base directory rules want the
        // runtime folder open to its owner alone, mode 0700.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("DISPLAY", desktop->display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        // No sound server and no hub: the program gets as far as its onboarding.
        ::setenv("PULSE_SERVER", ("unix:" + (home / "no-sound-server").string()).c_str(), 1);
        ::setenv("PARLO_TEST_HUB_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    static bool onboardingShown() {
        // xdotool exits with 0 once a window matches, so the status alone answers; the anchors
        // keep out longer titles that merely contain the name.
        return desktop->run("xdotool search --onlyvisible --name '^Quillo$' >/dev/null 2>&1") == 0;
    }

    inline static std::unique_ptr<fixtures::XServer> desktop;
    inline static std::string desktopWhy;
    parlo::testing::TestFolder home;
    // Initialised from home, so it must stay declared after it.
    const fs::path runtime = home / "runtime";
};

TEST_F(ParloProgramTest, ASecondStartSaysTheAppRunsAlreadyAndEnds) {
    // Held by pointer so that the test can end this run midway: reset() kills the process, which
    // gets no chance to tidy up, and waits for it before the third start.
    auto first = std::make_unique<Program>(PARLO_PROGRAM);
    ASSERT_TRUE(first->waitForLine("applicationDidFinishLaunching")) << first->transcript();
    Program second(PARLO_PROGRAM);
    EXPECT_EQ(second.waitForExit(), EX_TEMPFAIL) << second.transcript();
    ASSERT_EQ(second.lines().size(), 1u) << second.transcript();
    EXPECT_NE(second.lines()[0].find("Quillo is already running"), std::string::npos) << second.transcript();
    EXPECT_TRUE(first->running());
    // The lock goes with the process, however it ends.
    first.reset();
    Program third(PARLO_PROGRAM);
    EXPECT_TRUE(third.waitForLine("applicationDidFinishLaunching")) << third.transcript();
}

// Both builds: the test's, which logs to standard error, and the one users run, which logs to the journal and,
// without one (as here), to standard error too.
TEST_F(ParloProgramTest, WithoutAnXDisplayItSaysWhatIsMissingInOneLineAndEnds) {
    struct Case {
        const char* name;
        const char* display;  // none: unset
        const char* wayland;  // WAYLAND_DISPLAY, none: unset
        const char* line;
    };
    const Case cases[] = {
        {"no display", nullptr, nullptr,
         "Quillo needs an X11 display: no X display is set (DISPLAY) (start it in an X11 desktop session)"},
        {"Wayland without XWayland", nullptr, "wayland-0",
         "Quillo needs an X11 display: this is a Wayland session without an X display (turn XWayland on, or log in "
         "to an X11 session)"},
        {"a display that is not there", ":4097", nullptr,
         "Quillo needs an X11 display: cannot connect to the X display :4097 (start it in an X11 desktop session)"},
    };
    for (const char* path : {PARLO_PROGRAM, PARLO_INSTALLED_PROGRAM}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ", " + c.name);
            auto environment = onTheDesktop();
            // SetUp put the suite's display into the environment that onTheDesktop copies, so it
            // has to go before a case sets its own or none.
            environment.remove("DISPLAY");
            if (c.display) environment.insert("DISPLAY", c.display);
            if (c.wayland) environment.insert("WAYLAND_DISPLAY", c.wayland);
            Program program(path, environment);
            EXPECT_EQ(program.waitForExit(), EX_UNAVAILABLE) << program.transcript();
            ASSERT_EQ(program.lines().size(), 1u) << program.transcript();
            EXPECT_NE(program.lines()[0].find(c.line), std::string::npos) << program.lines()[0];
        }
    }
}

TEST_F(ParloProgramTest, HelpAndVersionAnswerWithoutADisplayAndEnd) {
    struct Case {
        const char* argument;
        const char* firstLine;
    };
    const Case cases[] = {
        {"--help", "Usage: parlo [--help | --version]"},
        {"-h", "Usage: parlo [--help | --version]"},
        {"--version", "parlo " PARLO_VERSION},
    };
    auto environment = onTheDesktop();
    // Qt is still told to use xcb, which cannot start without a display, so the answer has to come
    // before a GUI application is made.
    environment.remove("DISPLAY");
    for (const char* path : {PARLO_PROGRAM, PARLO_INSTALLED_PROGRAM}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + " " + c.argument);
            Program program(path, environment, {c.argument});
            EXPECT_EQ(program.waitForExit(), EX_OK) << program.transcript();
            ASSERT_FALSE(program.lines().empty());
            EXPECT_EQ(program.lines()[0], c.firstLine) << program.transcript();
        }
    }
}

TEST_F(ParloProgramTest, ItsWindowHasTheAppsNameAsItsClass) {
    Program program(PARLO_PROGRAM);
    // The search below looks once and does not wait, so the window must be up first. Its --all
    // asks for one window that matches both name and class; without it either would do.
    ASSERT_TRUE(testing::waitFor(onboardingShown, 60s)) << program.transcript();
    // The class the desktop groups and names windows by, and the desktop entry's StartupWMClass.
    EXPECT_EQ(desktop->run("xdotool search --all --onlyvisible --name --class '^Quillo$' >/dev/null 2>&1"), 0);
}

TEST_F(ParloProgramTest, ASettingsFileThatIsNoSettingsFileIsLeftAloneAndTheOnboardingShows) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    // 600 << 20 is 629145600, the size the message must report; a sparse file has that length
    // without filling the disk.
    const Case cases[] = {
        {"a pipe", parlo::testing::makePipe, "it is not a regular file"},
        {"a 600 MB file", [](const fs::path& f) { parlo::testing::makeSparseFile(f, 600LL << 20); },
         "it holds 629145600 bytes"},
    };
    const fs::path settings = home / ".config" / "Corvane" / "Parlo.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left: the pipe would otherwise still stand where the big
        // file goes.
        fs::remove_all(settings);
        fs::create_directories(settings.parent_path());
        c.make(settings);
        const auto type = fs::status(settings).type();
        const auto written = fs::last_write_time(settings);
        // Lives for one pass of the loop; were it still running at the next, that start would end
        // as a second instance.
        Program program(PARLO_PROGRAM);
        // The first run's window: the settings could not say otherwise.
        EXPECT_TRUE(testing::waitFor(onboardingShown, 60s)) << program.transcript();
        EXPECT_TRUE(
            program.waitForLine(std::string("settings file ") + settings.string() + " not read: " + c.why, 0, 1s))
            << program.transcript();
        EXPECT_EQ(fs::status(settings).type(), type);
        EXPECT_EQ(fs::last_write_time(settings), written);
    }
}

}  // namespace
}  // namespace parlo
