#pragma once

#include "support/TestBus.h"

#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"

#include <QtGlobal>

#include <memory>

// One virtual instrument on a simulated bus, opened through a driver whose current protocol is a
// Protocol (the packet protocol unless a test needs another layer).
template <class Protocol = USBPacketProtocol> struct TestLink {
    TestBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument;
    std::shared_ptr<Protocol> protocol = std::make_shared<Protocol>();
    USBDriver driver;

    explicit TestLink(std::shared_ptr<sim::VirtualClock> clock = {})
        : instrument(bus.plug("QXah00301", 0x11, "Strovak-u", std::move(clock)))
    {
        driver.setProtocol(protocol);
    }

    // Separate from the constructor so that a test can change the instrument before the open.
    void open()
    {
        const USBResult opened = driver.open(USBDriver::listDevices(true).first());
        if (!opened.isSuccess())
            qFatal("cannot open the virtual instrument: %s", qPrintable(opened.text()));
    }
};
