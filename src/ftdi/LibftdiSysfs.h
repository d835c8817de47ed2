#pragma once

#include <QByteArray>
#include <QString>

namespace ftdi {

// What the kernel tells every user about a USB device: its string descriptors as sysfs keeps
// them. Serves where the device itself cannot be opened for lack of access rights.
namespace LibftdiSysfs {

struct Identity {
    QByteArray serialNumber;
    QByteArray product;
};

// The device at (bus, address) among the device folders below root (/sys/bus/usb/devices);
// false when no folder names that device.
bool identity(quint8 busNumber, quint8 deviceAddress, Identity* identity,
              const QString& root = QStringLiteral("/sys/bus/usb/devices"));

} // namespace LibftdiSysfs
} // namespace ftdi
