#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include "tests/app/QtTestApplication.h"

namespace parlo::testing {

// The helper window of TextTarget.cpp in its own process: whether it has the keyboard focus, and what its
// line edit holds. `environment` is the program's (by default this process's).
class TextTarget {
public:
    explicit TextTarget(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        process_.setProgram(PARLO_TEXT_TARGET);
        process_.setProcessEnvironment(environment);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                if (line == "ready") ready_ = true;
                if (line.startsWith("text")) text_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
            }
        });
        process_.start();
    }
    ~TextTarget() {
        process_.kill();
        process_.waitForFinished();
    }
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    // clang-format off
    bool waitUntilReady() { return waitFor([this] { return ready_; }, std::chrono::seconds(30)); }
    bool waitForText(const QString& expected) { return waitFor([&] { return text_ == expected; }); }
    const QString& text() const { return text_; }

private:
    QProcess process_;
    // clang-format on
    bool ready_ = false;
    QString text_;
};

}  // namespace parlo::testing
