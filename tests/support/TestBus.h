#pragma once

#include "ftdi/FtdiLibrary.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "sim/VirtualUsbBus.h"

#include <memory>

// A simulated USB bus installed as the process-wide chip library for the lifetime of the object.
struct TestBus {
    std::shared_ptr<sim::VirtualUsbBus> bus = std::make_shared<sim::VirtualUsbBus>();

    TestBus() { ftdi::setLibrary(std::make_shared<ftdi::SimulatedFtdiLibrary>(bus)); }
    ~TestBus() { ftdi::setLibrary(nullptr); }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    // Plugs a new instrument (unpaced output, so tests need not wait for the link's byte rate).
    std::shared_ptr<sim::VirtualInstrument> plug(const QByteArray& serial = "QXah00301",
                                                 quint32 location = 0x11,
                                                 const QByteArray& description = "Strovak-u",
                                                 std::shared_ptr<sim::VirtualClock> clock = {})
    {
        auto instrument = sim::makeStrovak(serial, location, std::move(clock));
        if (description != "Strovak-u") {
            auto eeprom = instrument->eeprom();
            eeprom.description = description;
            instrument->setEeprom(eeprom);
        }
        instrument->setPaced(false);
        bus->plug(instrument);
        return instrument;
    }
};
