#pragma once

#include "sim/VirtualInstrument.h"

#include <QList>

#include <memory>
#include <mutex>

namespace sim {

// The USB bus the simulated chip library enumerates: instruments are plugged in, unplugged and
// re-plugged here. Enumeration order is plug order.
class VirtualUsbBus
{
public:
    void plug(const std::shared_ptr<VirtualInstrument>& instrument);
    void unplug(const std::shared_ptr<VirtualInstrument>& instrument);
    QList<std::shared_ptr<VirtualInstrument>> instruments() const;

private:
    mutable std::mutex m_mutex;
    QList<std::shared_ptr<VirtualInstrument>> m_instruments;
};

// The instrument that `-simulate` attaches: serial QXah00301, "Strovak-u", firmware 1.0.
std::shared_ptr<VirtualInstrument> makeStrovak(const QByteArray& serialNumber = "QXah00301",
                                               quint32 locationId = 0x11,
                                               std::shared_ptr<VirtualClock> clock = {});

} // namespace sim
