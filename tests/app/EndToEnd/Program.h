#pragma once

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/QtTestApplication.h"

namespace parlo::testing {

// This process's environment with Qt on the X server (the tests themselves run Qt offscreen), for the
// programs a test starts on the desktop.
inline QProcessEnvironment onTheDesktop() {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// A program started by a test, its standard output and error read as lines; killed when it goes.
class Program {
public:
    explicit Program(const QString& path, const QProcessEnvironment& environment = onTheDesktop(),
                     const QStringList& arguments = {}) {
        process_.setProgram(path);
        process_.setArguments(arguments);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead, [this] {
            while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed().toStdString());
        });
        process_.start();
    }
    ~Program() {
        process_.kill();
        process_.waitForFinished();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Waits until a line containing `text` has come, after line `from`; its index.
    std::optional<std::size_t> waitForLine(const std::string& text, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::optional<std::size_t> found;
        waitFor(
            [&] {
                for (std::size_t i = from; i < lines_.size() && !found; ++i) {
                    if (lines_[i].find(text) != std::string::npos) found = i;
                }
                return found.has_value() || process_.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }
    // Waits for the program to end; its exit status, or nothing when it did not end in time or crashed.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!waitFor([&] { return process_.state() == QProcess::NotRunning; }, timeout)) return std::nullopt;
        while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed().toStdString());
        if (!process_.atEnd()) lines_.push_back(process_.readAll().trimmed().toStdString());
        if (process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return process_.exitCode();
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    QProcess process_;
    std::vector<std::string> lines_;
};

}  // namespace parlo::testing
