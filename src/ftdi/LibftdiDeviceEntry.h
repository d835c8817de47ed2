#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace ftdi {

// One serial port of an FTDI chip found on the USB bus; a multi-port chip gives one entry per port.
struct LibftdiDeviceEntry {
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 releaseNumber = 0; // bcdDevice of the device descriptor
    quint8 busNumber = 0;
    quint8 deviceAddress = 0;
    quint8 portNumber = 0;     // the hub port the device is plugged into
    quint8 interfaceIndex = 0; // 0 for port A of the chip
    quint32 type = 0;          // chip type number of the device information list
    quint32 locationId = 0;
    bool hiSpeed = false;
    QByteArray serialNumber;
    QByteArray description;
    // Another program has claimed this port: it cannot be opened here.
    bool heldElsewhere = false;
    // This user may not open the device; serial number and description come from sysfs.
    bool noAccess = false;

    // Names the port while the device stays plugged in; the address changes when it is plugged
    // in again, so a stale open handle never matches a new device.
    quint64 key() const
    {
        return quint64(busNumber) << 16 | quint64(deviceAddress) << 8 | interfaceIndex;
    }
};

} // namespace ftdi
