#include "app/Settings.h"

#include <QSettings>

#include "app/Log.h"

namespace parlo {
namespace {

QSettings store() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Corvane", "Parlo"); }

}  // namespace

bool StoredSettings::hasCompletedOnboarding() const { return store().value(key, false).toBool(); }

void StoredSettings::setHasCompletedOnboarding(bool done) {
    auto settings = store();
    settings.setValue(key, done);
    settings.sync();
    if (settings.status() != QSettings::NoError) Log::app().error("cannot write the settings file " + settings.fileName().toStdString());
}

}  // namespace parlo
