#pragma once

#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiDeviceEntry.h"

#include <QSet>
#include <QVector>

#include <memory>

namespace ftdi {

class LibftdiPort;

// The USB bus as the libftdi backend sees it: which FTDI chip ports are attached, and opening one.
class LibftdiBus
{
public:
    virtual ~LibftdiBus() = default;

    // The chip ports attached now, in a stable order. Ports whose key is in openHere are open in
    // this process: they are listed without touching the device (their strings stay empty).
    // Without USB access the list is empty.
    virtual QVector<LibftdiDeviceEntry> enumerate(const QSet<quint64>& openHere) = 0;
    // Opens and claims the port; on failure *port stays null.
    virtual Status open(const LibftdiDeviceEntry& entry, std::shared_ptr<LibftdiPort>* port) = 0;
};

} // namespace ftdi
