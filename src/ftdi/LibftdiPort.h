#pragma once

#include "ftdi/FtdiLibrary.h"

namespace ftdi {

// One opened chip port: the few libftdi calls the backend makes, behind a seam so that the receive
// buffer and the handle table can be tested against a scripted port. Every call returns the chip
// library's status; none blocks longer than the USB timeouts of the port.
class LibftdiPort
{
public:
    virtual ~LibftdiPort() = default;

    // Copies up to size bytes of what the chip has received, without waiting for more to arrive;
    // *got may be 0.
    virtual Status readAvailable(char* buffer, int size, int* got) = 0;
    // Writes until all is sent or the write timeout runs out; *written tells how much went out.
    // Running out of time is not an error.
    virtual Status write(const char* data, int size, int* written) = 0;
    virtual Status purge(bool receive, bool transmit) = 0;
    virtual Status setBaudRate(quint32 baud) = 0;
    virtual Status setLineProperties(quint8 wordLength, quint8 stopBits, quint8 parity) = 0;
    virtual Status setFlowControl(quint16 mode, char xon, char xoff) = 0;
    // Drives the DTR and RTS outputs (true: active).
    virtual Status setModemLines(bool dtr, bool rts) = 0;
    virtual Status setLatencyTimer(quint8 milliseconds) = 0;
    virtual Status setChunkSizes(quint32 inSize, quint32 outSize) = 0;
    virtual Status setWriteTimeout(quint32 milliseconds) = 0;
    // A request the chip must answer: fails once the device has been unplugged.
    virtual Status pollModemStatus(quint16* status) = 0;
    virtual Status readEeprom(ProgramData* data) = 0;
    virtual Status programEeprom(const ProgramData& data) = 0;
    // Releases the device; every later call fails.
    virtual void close() = 0;
};

} // namespace ftdi
