#pragma once

#include "ftdi/LibftdiBus.h"

#include <QSet>
#include <QString>

#include <mutex>

struct libusb_device;

namespace ftdi {

// The real USB bus through libftdi and libusb. Each enumeration and each opened port has its own
// libusb context, so the bus may appear (or /dev/bus/usb be mounted) while the program runs.
class LibftdiUsbBus : public LibftdiBus
{
public:
    QVector<LibftdiDeviceEntry> enumerate(const QSet<quint64>& openHere) override;
    Status open(const LibftdiDeviceEntry& entry, std::shared_ptr<LibftdiPort>* port) override;

private:
    // Lists the ports of one device: identity from its descriptors, strings and whether another
    // program holds it from the device itself.
    void addPorts(libusb_device* device, const QSet<quint64>& openHere,
                  QVector<LibftdiDeviceEntry>* entries);
    // Tells the user once per process about a problem they can fix (access rights, no USB);
    // enumeration runs every two seconds and must not repeat it.
    void warnOnce(const QString& key, const QString& message);

    std::mutex m_mutex;
    QSet<QString> m_warned;
};

} // namespace ftdi
