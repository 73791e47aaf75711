#include "app/ParloApp.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/AppDelegate.h"
#include "app/BuildFlavour.h"
#include "app/Log.h"
#include "platform/sys/MemoryPolicy.h"

namespace parlo {

int ParloApp::run(int argc, char** argv) {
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
    QApplication application(argc, argv);
    QApplication::setApplicationName("Parlo");
    QApplication::setOrganizationName("Corvane");
    QApplication::setQuitOnLastWindowClosed(false);
    AppDelegate delegate(AppParts::system(flavour.hubEndpoint));
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return QApplication::exec();
}

}  // namespace parlo
