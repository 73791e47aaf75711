#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::testing {

// A terminal emulator in its own process, whose program inside records every byte the terminal hands it:
// what a paste typed into the terminal delivers to a shell. `arguments` are the terminal's; in each, "SCRIPT"
// stands for the path of the recording shell script. The terminal keeps its settings in a folder of its own.
class TerminalTarget {
public:
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a copy, which the loop below rewrites
    TerminalTarget(const QString& program, QStringList arguments) {
        // Raw and without echo: each byte goes to the recorder as it comes, none is taken as line editing
        // (^V is "insert the next character literally" to a cooked terminal).
        const auto script = folder_.write("record.sh", "stty raw -echo && : > '" + folder_.file("ready") +
                                                           "' && exec cat > '" + folder_.file("received") + "'\n");
        for (QString& argument : arguments) argument.replace("SCRIPT", QString::fromStdString(script.string()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = QString::fromStdString(folder_.file("home"));
        QDir().mkpath(home + "/runtime");
        QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert("HOME", home);
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_CACHE_HOME", home + "/cache");
        environment.insert("XDG_RUNTIME_DIR", home + "/runtime");
        environment.insert("LC_ALL", "C.UTF-8");  // the paste is UTF-8
        // No session bus or accessibility bus for GTK to look for, or start.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus");
        environment.insert("NO_AT_BRIDGE", "1");
        process_.setProcessEnvironment(environment);
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start();
    }
    ~TerminalTarget() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    TerminalTarget(const TerminalTarget&) = delete;
    TerminalTarget& operator=(const TerminalTarget&) = delete;

    // Once the recorder runs, its terminal in raw mode.
    bool waitUntilReady() {
        return waitFor([this] { return QFile::exists(QString::fromStdString(folder_.file("ready"))); },
                       std::chrono::seconds(30));
    }
    qint64 pid() const { return process_.processId(); }
    QByteArray received() const {
        QFile file(QString::fromStdString(folder_.file("received")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool waitForBytes(const QByteArray& expected) {
        return waitFor([&] { return received() == expected; });
    }

private:
    TestFolder folder_;
    QProcess process_;
};

}  // namespace parlo::testing
