#pragma once

#include "ftdi/LibftdiPort.h"

struct ftdi_context;

namespace ftdi {

// A chip port opened through libftdi.
class LibftdiUsbPort : public LibftdiPort
{
public:
    // How long one USB transfer of a poll may take. The chip answers every latency period (at
    // most 255 ms) even with nothing to send, so running out of this means it stopped answering.
    static constexpr int PollTimeoutMs = 500;

    // Takes over a context with an opened device; chipType is the information list's type.
    LibftdiUsbPort(ftdi_context* context, quint32 chipType, quint32 writeTimeoutMs);
    ~LibftdiUsbPort() override;
    LibftdiUsbPort(const LibftdiUsbPort&) = delete;
    LibftdiUsbPort& operator=(const LibftdiUsbPort&) = delete;

    Status readAvailable(char* buffer, int size, int* got) override;
    Status write(const char* data, int size, int* written) override;
    Status purge(bool receive, bool transmit) override;
    Status setBaudRate(quint32 baud) override;
    Status setLineProperties(quint8 wordLength, quint8 stopBits, quint8 parity) override;
    Status setFlowControl(quint16 mode, char xon, char xoff) override;
    Status setModemLines(bool dtr, bool rts) override;
    Status setLatencyTimer(quint8 milliseconds) override;
    Status setChunkSizes(quint32 inSize, quint32 outSize) override;
    Status setWriteTimeout(quint32 milliseconds) override;
    Status pollModemStatus(quint16* status) override;
    Status readEeprom(ProgramData* data) override;
    Status programEeprom(const ProgramData& data) override;
    void close() override;

private:
    // The EEPROM image and its size as the chip holds it.
    Status readEepromImage(quint8* image, int* size);

    ftdi_context* m_context;
    const quint32 m_chipType;
    bool m_open = true;
    int m_writeChunk = 4096; // libftdi's default
};

} // namespace ftdi
