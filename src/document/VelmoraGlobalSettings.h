#pragma once

#include "Properties.h"
#include "document/VelmoraGlobalSettingsTraits.h"

#include <QDate>
#include <QString>

// The user's preferences that outlive a configuration file, kept in the per-user settings store
// ("Halvicor"/"Velmora"; on Linux ~/.config/Halvicor/Velmora.conf). Every object loads itself from
// the store when it is made; only save() writes back.
class VelmoraGlobalSettings : public VelmoraGlobalSettingsTraits,
                              public Properties<VelmoraGlobalSettingsTraits>
{
public:
    static constexpr qint32 BlockVersion = 1;

    VelmoraGlobalSettings();
    VelmoraGlobalSettings(const VelmoraGlobalSettings& other) = default;

    void save() const;

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    // The name of each key in the store.
    static QString storeName(int key);
    static QDate defaultLastUpdateCheck() { return QDate(2000, 1, 1); }
};
