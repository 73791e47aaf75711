/*
 * Chooses the help text for a permission and shows it in one reusable message box. permissionHelp
 * works only from its arguments, while show probes the display at each call and hands the findings
 * to it, so the text fits the desktop as it is now.
 */
#include "app/Permissions/PermissionHelpWindow.h"

#include <QMessageBox>
#include <QPointer>

#include "app/Texts.h"
#include "platform/desktop/X11Connection.h"

namespace parlo {

PermissionHelp permissionHelp(Permission permission, const platform::desktop::DisplayFeatures& display, bool wayland) {
    using namespace texts;
    switch (permission) {
        case Permission::microphone: return {helpMicrophoneTitle, helpMicrophoneBody};
        case Permission::accessibility: {
            QString body = helpAccessibilityBody;
            // The connection is tested first, since without one a missing extension would be the
            // wrong reason to give. With XWayland connected, nothing is said about Wayland.
            if (!display.connected) body += "\n\n" + (wayland ? helpWaylandSession : helpNoDisplay);
            else if (!display.xtest) body += "\n\n" + helpNoXTest;
            return {helpAccessibilityTitle, body};
        }
        case Permission::inputMonitoring: {
            QString body = helpInputMonitoringBody;
            if (!display.connected) body += "\n\n" + (wayland ? helpWaylandSession : helpNoDisplay);
            else if (!display.xinput2) body += "\n\n" + helpNoXInput2;
            return {helpInputMonitoringTitle, body};
        }
    }
    return {};
}

void PermissionHelpWindow::show(Permission permission) {
    // Closing the box deletes it, which sets this pointer to null, so the next call builds a new
    // one.
    static QPointer<QMessageBox> window;
    const auto help = permissionHelp(permission, platform::desktop::probeDisplay(),
                                     platform::desktop::waylandSession());
    if (!window) {
        window = new QMessageBox(QMessageBox::Information, help.title, help.body, QMessageBox::Close);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setModal(false);
    }
    window->setWindowTitle(help.title);
    window->setText(help.title);
    window->setInformativeText(help.body);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace parlo
