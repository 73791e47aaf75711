// A window with a focused line edit, for paste tests: prints "ready" once it has the keyboard focus, then
// "text <hex of the UTF-8 text>" after every change.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLineEdit edit;
    edit.setWindowTitle("parlo-text-target");
    edit.resize(640, 40);
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text %s\n", text.toUtf8().toHex().constData());
        std::fflush(stdout);
    });
    QTimer focus;
    QObject::connect(&focus, &QTimer::timeout, [&] {
        if (!edit.isActiveWindow() || !edit.hasFocus()) {
            edit.activateWindow();
            return;
        }
        focus.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    focus.start(20);
    return application.exec();
}
