/*
 * Reads and writes one flag in an INI file through QSettings. Both directions first ask unusable,
 * which looks at the file's type and size without opening it; a reason found there is logged and
 * ends the call. StoredSettings keeps only the path, not the flag.
 */
#include "app/Settings.h"

#include <QSettings>
#include <QStandardPaths>

#include <system_error>

#include "app/Log.h"

namespace parlo {

namespace fs = std::filesystem;

StoredSettings::StoredSettings(fs::path file) : file_(std::move(file)) {}

fs::path StoredSettings::defaultFile() {
    // Where QSettings keeps the organisation's application settings on this desktop.
    return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()) / "Corvane" /
           "Parlo.conf";
}

std::optional<std::string> StoredSettings::unusable() const {
    std::error_code error;
    const auto status = fs::status(file_, error);  // through symbolic links: a linked settings file is fine
    // Tested before the error, as a missing file may set that too. It is no obstacle: reading
    // gives the default and writing creates the file.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) return "cannot be examined (" + error.message() + ")";
    if (status.type() != fs::file_type::regular) return std::string("is not a regular file");
    const auto size = fs::file_size(file_, error);
    if (error) return "cannot be examined (" + error.message() + ")";
    // Exactly 65536 bytes still pass.
    if (size > largestFile) return "holds " + std::to_string(size) + " bytes, more than a settings file does";
    return std::nullopt;
}

bool StoredSettings::hasCompletedOnboarding() const {
    if (const auto why = unusable()) {
        Log::app().error("settings file " + file_.string() + " not read: it " + *why + "; using the defaults");
        return false;
    }
    return QSettings(QString::fromStdString(file_.string()), QSettings::IniFormat).value(key, false).toBool();
}

void StoredSettings::setHasCompletedOnboarding(bool done) {
    if (const auto why = unusable()) {
        Log::app().error("settings file " + file_.string() + " not written: it " + *why + "; left as it is");
        return;
    }
    QSettings settings(QString::fromStdString(file_.string()), QSettings::IniFormat);
    settings.setValue(key, done);
    // Writes now instead of at some later point, so that the status below tells how it went. A
    // failure is only logged; the caller does not learn of it.
    settings.sync();
    if (settings.status() != QSettings::NoError) Log::app().error("cannot write the settings file " + file_.string());
}

}  // namespace parlo
