/*
 * Keeps the list of instruments on the simulated bus under a mutex and tells each instrument when
 * it joins or leaves; makeStrovak builds an instrument whose engine starts as the bootloader
 * firmware.
 */
#include "sim/VirtualUsbBus.h"

#include "sim/VirtualBootloaderFirmware.h"

namespace sim {

void VirtualUsbBus::plug(const std::shared_ptr<VirtualInstrument>& instrument)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A null pointer or an instrument already on the bus is ignored, so plugged() is not
        // called twice for one plug.
        if (!instrument || m_instruments.contains(instrument))
            return;
        m_instruments.append(instrument);
    }
    // Called after the lock is released, so an instrument reacting to being plugged can call back
    // into the bus without deadlocking on the non-recursive mutex.
    instrument->plugged();
}

void VirtualUsbBus::unplug(const std::shared_ptr<VirtualInstrument>& instrument)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Unplugging an instrument that is not on the bus changes nothing and skips unplugged().
        if (!m_instruments.removeOne(instrument))
            return;
    }
    instrument->unplugged();
}

QList<std::shared_ptr<VirtualInstrument>> VirtualUsbBus::instruments() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_instruments;
}

std::shared_ptr<VirtualInstrument> makeStrovak(const QByteArray& serialNumber, quint32 locationId,
                                               std::shared_ptr<VirtualClock> clock)
{
    auto instrument = std::make_shared<VirtualInstrument>(serialNumber, "Strovak-u", locationId,
                                                          std::move(clock));
    // The signature page carries the same serial number as the USB chip's EEPROM.
    instrument->setEngine(
        std::make_unique<VirtualBootloaderFirmware>(VirtualSignature::factory(serialNumber)));
    return instrument;
}

} // namespace sim
