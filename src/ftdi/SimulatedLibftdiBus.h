#pragma once

#include "ftdi/LibftdiBus.h"

#include <memory>

namespace sim {
class VirtualUsbBus;
}

namespace ftdi {

// The libftdi backend's bus over virtual instruments: the real-hardware code path (the chip read
// only on request, its small receive buffer, addresses that change when the instrument
// re-enumerates, devices this user may not open) against the instrument model instead of libusb.
class SimulatedLibftdiBus : public LibftdiBus
{
public:
    explicit SimulatedLibftdiBus(std::shared_ptr<sim::VirtualUsbBus> bus);

    QVector<LibftdiDeviceEntry> enumerate(const QSet<quint64>& openHere) override;
    Status open(const LibftdiDeviceEntry& entry, std::shared_ptr<LibftdiPort>* port) override;

private:
    const std::shared_ptr<sim::VirtualUsbBus> m_bus;
};

} // namespace ftdi
