/*
 * Keeps one X server and one `QApplication` for the whole test program in a global GoogleTest
 * environment, which `DesktopTest` consults before each test. Without a server no application is
 * made, and each test is skipped, or fails where a server is required.
 */
#include "tests/app/Desktop/DesktopTest.h"

#include <QApplication>

#include <cstdlib>

namespace parlo::testing {
namespace {

class DesktopEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // With a tray host, for the tray icon.
        server = fixtures::XServer::start(why, {.tray = true, .xvfbArguments = {}});
        if (!server) return;
        ::setenv("DISPLAY", server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // `QApplication` keeps references to `argc` and `argv` for as long as it lives, so they
        // are static and not locals of this method.
        static int argc = 1;
        static char name[] = "parlo-desktop-tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        // Qt ends the process when its X connection breaks: the application goes before the server.
        application.reset();
        server.reset();
    }
    std::unique_ptr<fixtures::XServer> server;
    std::unique_ptr<QApplication> application;
    std::string why;
};

// GoogleTest takes ownership and deletes the environment. This pointer only gives the tests access
// to it.
DesktopEnvironment* const environment = static_cast<DesktopEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

}  // namespace

void DesktopTest::SetUp() {
    if (environment->server) return;
    if (fixtures::xServerRequired()) FAIL() << "no X server: " << environment->why;
    GTEST_SKIP() << "no X server: " << environment->why;
}

const fixtures::XServer& DesktopTest::server() { return *environment->server; }

void DesktopTest::run(const std::string& command) { ASSERT_EQ(server().run(command), 0) << command; }

}  // namespace parlo::testing
