#pragma once

#include "usb/USBIDeviceTraits.h"

#include <QMap>
#include <QString>

// The Strovak-u product table: which (device id, device version) pairs this program supports and
// the firmware major version each expects.
class VelmoraApplicationTraits : public USBIDeviceTraits
{
public:
    using USBIDeviceTraits::compareFirmware;
    using USBIDeviceTraits::supports;

    int supports(const Identity& identity) const override;
    int compareFirmware(const Identity& identity, int firmwareVersion) const override;

    // deviceId -> (deviceVersion -> firmware version)
    using Table = QMap<int, QMap<int, int>>;
    static const Table& table();

    // The maker's web address, shown on the splash screen and in update messages.
    static QString webAddress() { return QStringLiteral("www.halvicor.com"); }
};
