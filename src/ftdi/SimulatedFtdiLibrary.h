#pragma once

#include "ftdi/FtdiLibrary.h"

#include <QHash>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>

namespace sim {
class VirtualInstrument;
class VirtualUsbBus;
struct VirtualLinkSettings;
} // namespace sim

namespace ftdi {

// The chip library over a bus of virtual instruments, as the chip maker's library works: its
// driver keeps reading the chip into its own queue while a port is open.
class SimulatedFtdiLibrary : public Library
{
public:
    explicit SimulatedFtdiLibrary(std::shared_ptr<sim::VirtualUsbBus> bus);

    std::shared_ptr<sim::VirtualUsbBus> bus() const { return m_bus; }

    Status createDeviceInfoList(quint32* count) override;
    Status getDeviceInfoList(DeviceInfoNode* list, quint32* count) override;
    Status open(int index, Handle* handle) override;
    Status close(Handle handle) override;
    Status eepromRead(Handle handle, ProgramData* data) override;
    Status eepromProgram(Handle handle, const ProgramData* data) override;
    Status setBaudRate(Handle handle, quint32 baud) override;
    Status setDataCharacteristics(Handle handle, quint8 wordLength, quint8 stopBits,
                                  quint8 parity) override;
    Status setFlowControl(Handle handle, quint16 mode, char xon, char xoff) override;
    Status setLatencyTimer(Handle handle, quint8 milliseconds) override;
    Status setUsbParameters(Handle handle, quint32 inTransferSize,
                            quint32 outTransferSize) override;
    Status setTimeouts(Handle handle, quint32 readMs, quint32 writeMs) override;
    Status purge(Handle handle, quint32 mask) override;
    Status read(Handle handle, void* buffer, quint32 toRead, quint32* bytesRead) override;
    Status write(Handle handle, const void* buffer, quint32 toWrite,
                 quint32* bytesWritten) override;
    Status getQueueStatus(Handle handle, quint32* rxBytes) override;
    Status getStatus(Handle handle, quint32* rxBytes, quint32* txBytes,
                     quint32* eventStatus) override;
    Status getModemStatus(Handle handle, quint32* status) override;

private:
    // An instrument as the last enumeration found it: the address tells a later open whether it
    // is still the same enumeration of the instrument.
    struct Listed {
        std::shared_ptr<sim::VirtualInstrument> instrument;
        quint8 address = 0;
    };
    struct Session {
        std::shared_ptr<sim::VirtualInstrument> instrument;
        quint64 session = 0;
    };
    // The session behind a handle, or a failure status: InvalidHandle for a handle we never gave
    // out, the injected status when the test made this call fail, IoError once it is unplugged.
    Status lookup(Handle handle, const char* call, Session* session) const;
    Status configure(Handle handle, const char* call,
                     const std::function<void(sim::VirtualLinkSettings&)>& change);

    std::shared_ptr<sim::VirtualUsbBus> m_bus;
    mutable std::mutex m_mutex;
    QVector<Listed> m_infoList;
    QHash<quintptr, Session> m_sessions;
    quintptr m_nextHandle = 0x1000;
};

} // namespace ftdi
