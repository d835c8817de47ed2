#pragma once

#include "usb/USBSerialNumber.h"

#include <QPair>

// The per-product table of acceptable instruments and their expected firmware.
class USBIDeviceTraits
{
public:
    enum Verdict { Supported = 0, FirmwareNewer = 1, FirmwareOlder = 2, Unsupported = 3 };
    // (deviceId, deviceVersion) of a parsed serial number.
    using Identity = QPair<int, int>;

    virtual ~USBIDeviceTraits() = default;

    virtual int supports(const USBSerialNumber& serialNumber) const;
    virtual int supports(const Identity& identity) const = 0;
    virtual int compareFirmware(const USBSerialNumber& serialNumber, int firmwareVersion) const;
    virtual int compareFirmware(const Identity& identity, int firmwareVersion) const = 0;

    static Identity identityOf(const USBSerialNumber& serialNumber)
    {
        return Identity(serialNumber.deviceId, serialNumber.deviceVersion);
    }
};
