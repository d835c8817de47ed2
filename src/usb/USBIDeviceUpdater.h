#pragma once

#include "usb/USBResult.h"

#include <memory>

class USBDevice;
class USBDriver;
class USBIDeviceTraits;

// Checks (and if need be updates) the firmware of a freshly opened instrument. Success or code 1
// lets the connection stand; code 2 closes it.
class USBIDeviceUpdater
{
public:
    virtual ~USBIDeviceUpdater() = default;
    virtual USBResult tryUpdateDevice(std::shared_ptr<USBDevice> device, USBDriver& driver,
                                      std::shared_ptr<USBIDeviceTraits> traits) = 0;
};
