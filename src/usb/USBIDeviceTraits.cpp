/*
 * Both overloads answer Unsupported for an invalid serial number and otherwise pass its (deviceId,
 * deviceVersion) identity to the pure overloads.
 */
#include "usb/USBIDeviceTraits.h"

int USBIDeviceTraits::supports(const USBSerialNumber& serialNumber) const
{
    if (!serialNumber.valid)
        return Unsupported;
    return supports(identityOf(serialNumber));
}

int USBIDeviceTraits::compareFirmware(const USBSerialNumber& serialNumber,
                                      int firmwareVersion) const
{
    if (!serialNumber.valid)
        return Unsupported;
    return compareFirmware(identityOf(serialNumber), firmwareVersion);
}
