#pragma once

#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiDeviceEntry.h"

#include <QHash>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>

namespace ftdi {

class LibftdiBus;
class LibftdiPort;

// The chip library over libftdi: real FTDI devices on Linux. A handle is a token looked up in a
// table of open devices, so a handle of a closed device gives InvalidHandle, never a dangling
// pointer. Each open device has a reader that keeps the chip drained into a receive buffer
// (FtdiReceiveBuffer): the receive-queue length and reads with a timeout come from there.
class LibftdiLibrary : public Library
{
public:
    // Used until the caller sets timeouts; finite, so that nothing waits forever.
    static constexpr quint32 DefaultReadTimeoutMs = 1000;
    static constexpr quint32 DefaultWriteTimeoutMs = 1000;

    explicit LibftdiLibrary(std::shared_ptr<LibftdiBus> bus);
    ~LibftdiLibrary() override;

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
    struct Device;

    std::shared_ptr<Device> lookup(Handle handle) const;
    // Runs call on the device's port with both its receive and its send side locked.
    Status configure(Handle handle, const std::function<Status(LibftdiPort&)>& call,
                     bool discardReceived = false);

    const std::shared_ptr<LibftdiBus> m_bus;
    mutable std::mutex m_mutex; // the information list and the handle table
    QVector<LibftdiDeviceEntry> m_infoList;
    QHash<quintptr, std::shared_ptr<Device>> m_devices;
    quintptr m_nextHandle = 0x1000;
};

} // namespace ftdi
