/*
 * Implements the chip library on libftdi, keeping two things under m_mutex: the snapshot from the
 * last enumeration and a map from handle numbers to open devices. open takes an index into that
 * snapshot, so createDeviceInfoList must run first. Each open device gets a receive buffer whose
 * thread reads the chip from the moment of opening; read and getQueueStatus serve from that
 * buffer. Settings and EEPROM calls go through configure, which pauses the reader and takes
 * sendMutex, while write and modem status take sendMutex alone. close removes the handle first, so
 * that later calls fail, then stops the reader and closes the port.
 */
#include "ftdi/LibftdiLibrary.h"

#include "ftdi/FtdiReceiveBuffer.h"
#include "ftdi/LibftdiBus.h"
#include "ftdi/LibftdiPort.h"

#include <QSet>

#include <atomic>
#include <cstring>
#include <limits>

namespace ftdi {

// An open device. The receive buffer's reader owns the receive side of the port; sendMutex
// guards the send side (writes, modem status) and closing. Settings pause the reader and take
// sendMutex.
struct LibftdiLibrary::Device {
    // buffer is built from the same port and starts its reader at once, so the chip is read from
    // the moment the device exists.
    Device(const LibftdiDeviceEntry& entry, std::shared_ptr<LibftdiPort> port)
        : entry(entry)
        , port(port)
        , buffer(port)
    {
    }

    const LibftdiDeviceEntry entry;
    const std::shared_ptr<LibftdiPort> port;
    FtdiReceiveBuffer buffer;
    std::mutex sendMutex;
    bool closed = false; // guarded by sendMutex
    // Atomic because read() takes it without a lock while setTimeouts may store it from another
    // thread.
    std::atomic<quint32> readTimeoutMs{DefaultReadTimeoutMs};
};

LibftdiLibrary::LibftdiLibrary(std::shared_ptr<LibftdiBus> bus)
    : m_bus(std::move(bus))
{
}

LibftdiLibrary::~LibftdiLibrary()
{
    QList<quintptr> handles;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The keys are copied and closed outside the lock, because close takes m_mutex itself and
        // waits for the reader; holding the lock here would deadlock.
        handles = m_devices.keys();
    }
    for (const quintptr handle : handles)
        close(reinterpret_cast<Handle>(handle));
}

Status LibftdiLibrary::createDeviceInfoList(quint32* count)
{
    if (!count)
        return InvalidParameter;
    *count = 0;
    // Keys of devices open here, so that enumeration leaves those devices alone.
    QSet<quint64> openHere;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& device : qAsConst(m_devices))
            openHere.insert(device->entry.key());
    }
    // Enumeration opens devices to read their strings; no lock is held meanwhile.
    const QVector<LibftdiDeviceEntry> entries =
        m_bus ? m_bus->enumerate(openHere) : QVector<LibftdiDeviceEntry>();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the snapshot; indices taken from an earlier list now refer to this one. Without a
    // bus the list is empty and the call still succeeds.
    m_infoList = entries;
    *count = quint32(m_infoList.size());
    return Ok;
}

Status LibftdiLibrary::getDeviceInfoList(DeviceInfoNode* list, quint32* count)
{
    if (!list || !count)
        return InvalidParameter;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Fills the smaller of what the caller offers and the snapshot: 4 slots offered and 2 entries
    // give 2 filled, with *count set to 2.
    const quint32 n = qMin(*count, quint32(m_infoList.size()));
    for (quint32 i = 0; i < n; ++i) {
        const LibftdiDeviceEntry& entry = m_infoList[int(i)];
        DeviceInfoNode& node = list[i];
        // Each node is reset first, so nothing from the caller's earlier contents remains.
        node = DeviceInfoNode();
        node.type = entry.type;
        node.id = quint32(entry.vendorId) << 16 | entry.productId;
        node.locId = entry.locationId;
        if (entry.hiSpeed)
            node.flags |= FlagHiSpeed;
        QByteArray serialNumber = entry.serialNumber;
        QByteArray description = entry.description;
        for (auto it = m_devices.cbegin(); it != m_devices.cend(); ++it) {
            if (it.value()->entry.key() == entry.key()) {
                // Ours: enumeration left the device alone, the strings are those read at open.
                node.flags |= FlagOpened;
                node.handle = reinterpret_cast<Handle>(it.key());
                serialNumber = it.value()->entry.serialNumber;
                description = it.value()->entry.description;
            }
        }
        // A device open in this process takes precedence; the foreign handle and the no-access
        // flag apply only to devices without a handle of ours.
        if (!node.handle && entry.heldElsewhere) {
            node.flags |= FlagOpened;
            node.handle = foreignHandle();
        }
        if (!node.handle && entry.noAccess)
            node.flags |= FlagNoAccess;
        // Cut to 15 characters and a terminating zero; the description to 63.
        copyText(node.serialNumber, sizeof node.serialNumber, serialNumber);
        copyText(node.description, sizeof node.description, description);
    }
    *count = n;
    return Ok;
}

Status LibftdiLibrary::open(int index, Handle* handle)
{
    if (!handle)
        return InvalidParameter;
    *handle = nullptr;
    LibftdiDeviceEntry entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry is copied under the lock, and the bus is opened outside it, since opening does
        // USB transfers.
        if (index < 0 || index >= m_infoList.size())
            return DeviceNotFound;
        entry = m_infoList[index];
        if (entry.heldElsewhere)
            return DeviceNotOpened;
        for (const auto& device : qAsConst(m_devices)) {
            // A port already open here is refused rather than opened a second time.
            if (device->entry.key() == entry.key())
                return DeviceNotOpened;
        }
    }
    if (!m_bus)
        return DeviceNotFound;
    std::shared_ptr<LibftdiPort> port;
    const Status status = m_bus->open(entry, &port);
    if (status != Ok)
        return status;
    // A bus that reports success without a port counts as OtherError.
    if (!port)
        return OtherError;
    auto device = std::make_shared<Device>(entry, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The handle is a counter value cast to a pointer, not an address; lookup maps it back.
    const quintptr key = m_nextHandle++;
    m_devices.insert(key, std::move(device));
    *handle = reinterpret_cast<Handle>(key);
    return Ok;
}

std::shared_ptr<LibftdiLibrary::Device> LibftdiLibrary::lookup(Handle handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a shared copy, so the device stays alive for the caller even if close removes it
    // from the map meanwhile; null for unknown handles.
    return m_devices.value(reinterpret_cast<quintptr>(handle));
}

Status LibftdiLibrary::close(Handle handle)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out of the map first, so no new call can find the handle.
        device = m_devices.take(reinterpret_cast<quintptr>(handle));
    }
    if (!device)
        return InvalidHandle;
    // Waits for a read poll or a write in progress in another thread; afterwards those threads
    // find the device closed.
    device->buffer.shutdown();
    // The reader has stopped before the port closes, so it never reads a closed port. Under
    // sendMutex the closed flag turns away writes and settings that found the device before it was
    // removed.
    std::lock_guard<std::mutex> lock(device->sendMutex);
    device->closed = true;
    device->port->close();
    return Ok;
}

Status LibftdiLibrary::configure(Handle handle, const std::function<Status(LibftdiPort&)>& call,
                                 bool discardReceived)
{
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    // Lock order is pause the reader, then sendMutex; the closed check covers a close that raced
    // past the lookup. With discardReceived, bytes already buffered are dropped when call
    // succeeds.
    return device->buffer.exclusive(
        [&](LibftdiPort& port) {
            std::lock_guard<std::mutex> lock(device->sendMutex);
            if (device->closed)
                return InvalidHandle;
            return call(port);
        },
        discardReceived);
}

Status LibftdiLibrary::eepromRead(Handle handle, ProgramData* data)
{
    if (!data)
        return InvalidParameter;
    // Goes through configure, so the reader is paused during the EEPROM transfer.
    return configure(handle, [data](LibftdiPort& port) { return port.readEeprom(data); });
}

Status LibftdiLibrary::eepromProgram(Handle handle, const ProgramData* data)
{
    if (!data)
        return InvalidParameter;
    return configure(handle, [data](LibftdiPort& port) { return port.programEeprom(*data); });
}

Status LibftdiLibrary::setBaudRate(Handle handle, quint32 baud)
{
    return configure(handle, [baud](LibftdiPort& port) { return port.setBaudRate(baud); });
}

Status LibftdiLibrary::setDataCharacteristics(Handle handle, quint8 wordLength, quint8 stopBits,
                                              quint8 parity)
{
    return configure(handle, [=](LibftdiPort& port) {
        return port.setLineProperties(wordLength, stopBits, parity);
    });
}

Status LibftdiLibrary::setFlowControl(Handle handle, quint16 mode, char xon, char xoff)
{
    return configure(handle, [=](LibftdiPort& port) {
        // Status is an unsigned enum with Ok as 0, so any failure makes the condition true and is
        // returned.
        if (const Status status = port.setFlowControl(mode, xon, xoff))
            return status;
        // The kernel's serial driver raises DTR and RTS when a port is opened; libftdi leaves
        // them as the chip came up. With a hardware handshake the instrument sends only while
        // the line it watches is active, so raise them ourselves.
        if (mode == FlowRtsCts || mode == FlowDtrDsr)
            return port.setModemLines(true, true);
        return Ok;
    });
}

Status LibftdiLibrary::setLatencyTimer(Handle handle, quint8 milliseconds)
{
    return configure(handle, [=](LibftdiPort& port) { return port.setLatencyTimer(milliseconds); });
}

Status LibftdiLibrary::setUsbParameters(Handle handle, quint32 inTransferSize,
                                        quint32 outTransferSize)
{
    return configure(handle, [=](LibftdiPort& port) {
        return port.setChunkSizes(inTransferSize, outTransferSize);
    });
}

Status LibftdiLibrary::setTimeouts(Handle handle, quint32 readMs, quint32 writeMs)
{
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    // Only the write timeout reaches the port. The read timeout is kept in the device and used by
    // read() as the wait on the buffer, and it is stored only when the write timeout was accepted.
    const Status status =
        configure(handle, [=](LibftdiPort& port) { return port.setWriteTimeout(writeMs); });
    if (status == Ok)
        device->readTimeoutMs = readMs;
    return status;
}

Status LibftdiLibrary::purge(Handle handle, quint32 mask)
{
    const bool receive = mask & PurgeRx;
    const bool transmit = mask & PurgeTx;
    // Purging the receive side also discards what the reader has already buffered; otherwise old
    // bytes would still be read after the purge. Mask 3 clears both sides.
    return configure(
        handle,
        [=](LibftdiPort& port) {
            // A mask with neither bit still pauses the reader but touches nothing.
            if (!receive && !transmit)
                return Ok;
            return port.purge(receive, transmit);
        },
        receive);
}

Status LibftdiLibrary::read(Handle handle, void* buffer, quint32 toRead, quint32* bytesRead)
{
    // Zeroed first, so every failure reports 0 bytes.
    if (bytesRead)
        *bytesRead = 0;
    if (!bytesRead || (!buffer && toRead > 0))
        return InvalidParameter;
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    // The timeout is taken when the call starts; a setTimeouts during the wait does not change it.
    return device->buffer.read(static_cast<char*>(buffer), toRead, device->readTimeoutMs,
                               bytesRead);
}

Status LibftdiLibrary::write(Handle handle, const void* buffer, quint32 toWrite,
                             quint32* bytesWritten)
{
    if (bytesWritten)
        *bytesWritten = 0;
    // The port's write takes an int count, so larger requests are refused rather than cut.
    if (!bytesWritten || (!buffer && toWrite > 0) ||
        toWrite > quint32(std::numeric_limits<int>::max()))
        return InvalidParameter;
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    std::lock_guard<std::mutex> lock(device->sendMutex);
    if (device->closed)
        return InvalidHandle;
    if (toWrite == 0)
        return Ok;
    int written = 0;
    const Status status =
        device->port->write(static_cast<const char*>(buffer), int(toWrite), &written);
    *bytesWritten = quint32(qBound(0, written, int(toWrite)));
    return status;
}

Status LibftdiLibrary::getQueueStatus(Handle handle, quint32* rxBytes)
{
    if (!rxBytes)
        return InvalidParameter;
    *rxBytes = 0;
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    return device->buffer.queueLength(rxBytes);
}

Status LibftdiLibrary::getStatus(Handle handle, quint32* rxBytes, quint32* txBytes,
                                 quint32* eventStatus)
{
    if (!rxBytes || !txBytes || !eventStatus)
        return InvalidParameter;
    *rxBytes = *txBytes = *eventStatus = 0;
    // An unplugged device shows here even when nothing is being read: the chip must answer.
    quint32 modem = 0;
    // The modem value is dropped; only a failure to get an answer matters here. txBytes and
    // eventStatus stay 0.
    if (const Status status = getModemStatus(handle, &modem))
        return status;
    // Written data goes out synchronously, so nothing ever waits in a transmit queue of ours.
    return getQueueStatus(handle, rxBytes);
}

Status LibftdiLibrary::getModemStatus(Handle handle, quint32* status)
{
    if (!status)
        return InvalidParameter;
    *status = 0;
    const auto device = lookup(handle);
    if (!device)
        return InvalidHandle;
    std::lock_guard<std::mutex> lock(device->sendMutex);
    if (device->closed)
        return InvalidHandle;
    quint16 modem = 0;
    const Status result = device->port->pollModemStatus(&modem);
    // The 16-bit modem and line status is widened into *status only on success, otherwise it stays
    // 0.
    if (result == Ok)
        *status = modem;
    return result;
}

} // namespace ftdi
