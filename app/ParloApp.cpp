#include "app/ParloApp.h"

#include <QApplication>
#include <QTimer>

#include <sysexits.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/AppDelegate.h"
#include "app/BuildFlavour.h"
#include "app/InstanceLock.h"
#include "app/Log.h"
#include "app/Texts.h"
#include "platform/desktop/X11Connection.h"
#include "platform/log/SystemLog.h"
#include "platform/sys/MemoryPolicy.h"

namespace parlo {
namespace {

// A reason the program cannot run, in one line: in the log, and on standard error for whoever started it. Without
// a journal the log is standard error already: once there is enough.
int refuse(const BuildFlavour& flavour, const std::string& line, int status) {
    Log::app().error(line);
    if (!flavour.logToStandardError && platform::log::journalAvailable()) {
        std::fprintf(stderr, "parlo: %s\n", line.c_str());
    }
    return status;
}

// `--help` and `--version` are answered before anything starts, so that they work without a display; every
// other argument is left to Qt (-display, -platform and the like). Nothing when the program is to run.
std::optional<int> answerQuestions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(texts::usage.toUtf8().constData(), stdout);
            return EX_OK;
        }
        if (argument == "--version") {
            std::printf("parlo %s\n", PARLO_VERSION);
            return EX_OK;
        }
    }
    return std::nullopt;
}

std::string missingDisplayLine(const std::string& why) {
    return "Quillo needs an X11 display: " + why +
           (platform::desktop::waylandSession() ? " (turn XWayland on, or log in to an X11 session)"
                                                : " (start it in an X11 desktop session)");
}

}  // namespace

int ParloApp::run(int argc, char** argv) {
    if (const auto answered = answerQuestions(argc, argv)) return *answered;
    // The app runs all day: freed take buffers and engine scratch go back to the system.
    platform::sys::returnLargeBlocksToTheSystem();
    const BuildFlavour flavour = buildFlavour();
    if (flavour.logToStandardError) {
        Log::setSink([](platform::log::LogType type, std::string_view category, std::string_view line) {
            std::fprintf(stderr, "[%.*s:%.*s] %s: %.*s\n", static_cast<int>(Log::subsystem.size()),
                         Log::subsystem.data(), static_cast<int>(category.size()), category.data(),
                         type == platform::log::LogType::error ? "error" : "info", static_cast<int>(line.size()),
                         line.data());
        });
    }
    // The hotkey, the paste keystroke and the clipboard all go through the X server; without one Qt would
    // abort with advice to reinstall.
    std::string why;
    if (!platform::desktop::X11Connection::open(why)) {
        return refuse(flavour, missingDisplayLine(why), EX_UNAVAILABLE);
    }
    // Under Wayland with XWayland the tray and clipboard must be the X ones the keystroke's targets read.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    // The window class the desktop groups and names the windows by: the app's own name, not the code's.
    QApplication::setApplicationName(texts::windowTitle);
    QApplication::setOrganizationName("Corvane");
    QApplication::setQuitOnLastWindowClosed(false);
    const auto instance = InstanceLock::take(InstanceLock::defaultFile());
    if (instance.heldElsewhere) return refuse(flavour, "Quillo is already running (" + instance.why + ")", EX_TEMPFAIL);
    if (!instance.lock) Log::app().error("cannot make sure no other instance runs: " + instance.why);
    auto parts = AppParts::system(flavour.hubEndpoint);
    if (flavour.recorder) parts.recorder = flavour.recorder(std::move(parts.recorder));
    AppDelegate delegate(std::move(parts));
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return QApplication::exec();
}

}  // namespace parlo
