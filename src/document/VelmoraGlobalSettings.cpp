#include "document/VelmoraGlobalSettings.h"

#include <QSettings>

namespace {

// The per-user store in the platform's own format.
class Store : public QSettings
{
public:
    Store()
        : QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Halvicor"),
                    QStringLiteral("Velmora"))
    {
    }
};

} // namespace

QString VelmoraGlobalSettings::storeName(int key)
{
    switch (key) {
    case AutoLoadEnabled:
        return QStringLiteral("AutoLoadEnabled");
    case AutoLoadFile:
        return QStringLiteral("AutoLoadFile");
    case LastUpdateCheck:
        return QStringLiteral("LastUpdateCheck");
    case OnlineUpdateCheck:
        return QStringLiteral("OnlineUpdateCheck");
    }
    return QString();
}

VelmoraGlobalSettings::VelmoraGlobalSettings()
{
    Store store;
    // The store hands back text for what it keeps as text (an INI file): convert each value to
    // the type of its key, and fall back to the default when it does not convert.
    const QVariant autoLoad = store.value(storeName(AutoLoadEnabled), false);
    setValue(AutoLoadEnabled, autoLoad.toBool());
    setValue(AutoLoadFile, store.value(storeName(AutoLoadFile), QString()).toString());
    QDate lastCheck = store.value(storeName(LastUpdateCheck), defaultLastUpdateCheck()).toDate();
    if (!lastCheck.isValid())
        lastCheck = defaultLastUpdateCheck();
    setValue(LastUpdateCheck, lastCheck);
    setValue(OnlineUpdateCheck, store.value(storeName(OnlineUpdateCheck), true).toBool());
}

void VelmoraGlobalSettings::save() const
{
    Store store;
    for (int key = AutoLoadEnabled; key <= OnlineUpdateCheck; ++key)
        store.setValue(storeName(key), value(key));
    store.sync();
}

void VelmoraGlobalSettings::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraGlobalSettings::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraGlobalSettings"), 74);
    Properties::read(in);
}
