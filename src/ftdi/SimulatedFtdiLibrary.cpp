/*
 * Implements the chip library's handle-based calls over the virtual instruments on a
 * VirtualUsbBus. createDeviceInfoList takes a snapshot of the present instruments with their USB
 * addresses, and getDeviceInfoList and open both index into that snapshot. open only opens a host
 * session if the instrument still has the address it was listed with, and it files that session
 * under a new handle taken from a counter. Every later per-handle call goes through lookup, which
 * copies the session out under m_mutex, then applies any injected failure for that call and checks
 * that the instrument's current session is still this one. m_mutex guards the snapshot, the
 * session table and the handle counter.
 */
#include "ftdi/SimulatedFtdiLibrary.h"

#include "ftdi/SimulatedEeprom.h"
#include "sim/VirtualUsbBus.h"

#include <cstring>
#include <functional>
#include <limits>

namespace ftdi {

SimulatedFtdiLibrary::SimulatedFtdiLibrary(std::shared_ptr<sim::VirtualUsbBus> bus)
    : m_bus(std::move(bus))
{
}

Status SimulatedFtdiLibrary::createDeviceInfoList(quint32* count)
{
    // The list is built without holding m_mutex and swapped in under it, so a concurrent
    // getDeviceInfoList sees either the whole old list or the whole new one.
    QVector<Listed> listed;
    for (const auto& instrument : m_bus->instruments()) {
        // One that is re-enumerating is not on the bus for the moment.
        if (instrument->isPresent())
            listed.append({instrument, instrument->usbAddress()});
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_infoList = listed;
    // count is optional: a null count still rebuilds the list.
    if (count)
        *count = quint32(m_infoList.size());
    return Ok;
}

Status SimulatedFtdiLibrary::getDeviceInfoList(DeviceInfoNode* list, quint32* count)
{
    if (!list || !count)
        return InvalidParameter;
    std::unique_lock<std::mutex> lock(m_mutex);
    // *count comes in as the caller's capacity and goes out as the number of nodes filled. For
    // example, a capacity of 2 with 3 listed instruments fills 2 nodes and sets *count to 2.
    const quint32 n = qMin(*count, quint32(m_infoList.size()));
    for (quint32 i = 0; i < n; ++i) {
        const auto& instrument = m_infoList[int(i)].instrument;
        const sim::VirtualEeprom eeprom = instrument->eeprom();
        DeviceInfoNode& node = list[i];
        // Resetting the node first stops flags or a handle left from an earlier fill from carrying
        // over.
        node = DeviceInfoNode();
        node.type = instrument->chipType();
        // The vendor id goes in the high 16 bits and the product id in the low 16. For example,
        // vendor 0x1234 and product 0x5678 give 0x12345678.
        node.id = quint32(eeprom.vendorId) << 16 | eeprom.productId;
        node.locId = instrument->locationId();
        copyText(node.serialNumber, sizeof node.serialNumber, eeprom.serialNumber);
        copyText(node.description, sizeof node.description, eeprom.description);
        if (instrument->isAccessDenied())
            node.flags |= FlagNoAccess;
        switch (instrument->openState()) {
        case sim::VirtualInstrument::OpenState::Closed:
            break;
        case sim::VirtualInstrument::OpenState::OpenElsewhere:
            node.flags |= FlagOpened;
            node.handle = foreignHandle();
            break;
        case sim::VirtualInstrument::OpenState::OpenHere:
            node.flags |= FlagOpened;
            // Searches for the handle whose session is the instrument's current one. If no handle
            // matches, the node keeps its default handle.
            for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
                if (it->instrument == instrument && it->session == instrument->session())
                    node.handle = reinterpret_cast<Handle>(it.key());
            }
            break;
        }
    }
    *count = n;
    return Ok;
}

Status SimulatedFtdiLibrary::open(int index, Handle* handle)
{
    if (!handle)
        return InvalidParameter;
    *handle = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The index refers to the last createDeviceInfoList snapshot, not to the bus as it is now.
    if (index < 0 || index >= m_infoList.size())
        return DeviceNotFound;
    const auto instrument = m_infoList[index].instrument;
    // The injected failure is checked before presence, so a status set by the test wins over
    // DeviceNotFound.
    if (const quint32 failure = instrument->callFailure(QStringLiteral("open")))
        return Status(failure);
    Session session{instrument, 0};
    // Gone, or enumerated anew since the list was made: the entry no longer names a device.
    if (!instrument->isPresent() || instrument->usbAddress() != m_infoList[index].address)
        return DeviceNotFound;
    if (!instrument->hostOpen(&session.session))
        return DeviceNotOpened;
    // Handles are counter values starting at 0x1000 and are never reused by this library object.
    // The key is only cast to Handle and points at nothing.
    const quintptr key = m_nextHandle++;
    m_sessions.insert(key, session);
    *handle = reinterpret_cast<Handle>(key);
    return Ok;
}

Status SimulatedFtdiLibrary::lookup(Handle handle, const char* call, Session* session) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto it = m_sessions.constFind(reinterpret_cast<quintptr>(handle));
    if (it == m_sessions.cend())
        return InvalidHandle;
    *session = *it;
    // The lock is released before the instrument is called, so no instrument call runs while
    // m_mutex is held.
    lock.unlock();
    if (const quint32 failure = session->instrument->callFailure(QLatin1String(call)))
        return Status(failure);
    // A handle whose session is no longer the instrument's current one fails every call with
    // IoError. It stays in m_sessions until close.
    if (session->instrument->session() != session->session)
        return IoError;
    return Ok;
}

Status SimulatedFtdiLibrary::close(Handle handle)
{
    Session session;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto it = m_sessions.find(reinterpret_cast<quintptr>(handle));
        if (it == m_sessions.end())
            return InvalidHandle;
        session = *it;
        // The entry is erased before hostClose, so closing the same handle a second time returns
        // InvalidHandle.
        m_sessions.erase(it);
    }
    session.instrument->hostClose(session.session);
    return Ok;
}

Status SimulatedFtdiLibrary::eepromRead(Handle handle, ProgramData* data)
{
    if (!data)
        return InvalidParameter;
    Session session;
    // Any non-Ok status from lookup is passed to the caller as it is.
    if (const Status status = lookup(handle, "eepromRead", &session))
        return status;
    sim::VirtualEeprom eeprom;
    if (!session.instrument->hostEepromRead(session.session, &eeprom))
        return IoError;
    toProgramData(eeprom, data);
    return Ok;
}

Status SimulatedFtdiLibrary::eepromProgram(Handle handle, const ProgramData* data)
{
    if (!data)
        return InvalidParameter;
    Session session;
    if (const Status status = lookup(handle, "eepromProgram", &session))
        return status;
    const sim::VirtualEeprom eeprom = fromProgramData(*data);
    if (!session.instrument->hostEepromProgram(session.session, eeprom))
        return IoError;
    return Ok;
}

// Shared by the setters: it looks up the handle under the call's name, then hostConfigure applies
// change to the instrument's link settings.
Status SimulatedFtdiLibrary::configure(Handle handle, const char* call,
                                       const std::function<void(sim::VirtualLinkSettings&)>& change)
{
    Session session;
    if (const Status status = lookup(handle, call, &session))
        return status;
    return session.instrument->hostConfigure(session.session, change) ? Ok : IoError;
}

Status SimulatedFtdiLibrary::setBaudRate(Handle handle, quint32 baud)
{
    // A zero baud rate is rejected before lookup, so it returns InvalidBaudRate even for an
    // unknown handle.
    if (baud == 0)
        return InvalidBaudRate;
    return configure(handle, "baud", [baud](sim::VirtualLinkSettings& s) { s.baudRate = baud; });
}

Status SimulatedFtdiLibrary::setDataCharacteristics(Handle handle, quint8 wordLength,
                                                    quint8 stopBits, quint8 parity)
{
    // Accepts only 7 or 8 data bits, 1 or 2 stop bits, and a parity no greater than ParitySpace.
    // Like the baud check, this runs before the handle is looked up.
    if ((wordLength != Bits7 && wordLength != Bits8) ||
        (stopBits != StopBits1 && stopBits != StopBits2) || parity > ParitySpace)
        return InvalidParameter;
    return configure(handle, "data", [=](sim::VirtualLinkSettings& s) {
        s.wordLength = wordLength;
        s.stopBits = stopBits;
        s.parity = parity;
    });
}

Status SimulatedFtdiLibrary::setFlowControl(Handle handle, quint16 mode, char xon, char xoff)
{
    return configure(handle, "flow", [=](sim::VirtualLinkSettings& s) {
        s.flowControl = mode;
        s.xon = xon;
        s.xoff = xoff;
    });
}

Status SimulatedFtdiLibrary::setLatencyTimer(Handle handle, quint8 milliseconds)
{
    return configure(handle, "latency",
                     [=](sim::VirtualLinkSettings& s) { s.latencyMs = milliseconds; });
}

Status SimulatedFtdiLibrary::setUsbParameters(Handle handle, quint32 inTransferSize,
                                              quint32 outTransferSize)
{
    return configure(handle, "usb", [=](sim::VirtualLinkSettings& s) {
        s.inTransferSize = inTransferSize;
        s.outTransferSize = outTransferSize;
    });
}

Status SimulatedFtdiLibrary::setTimeouts(Handle handle, quint32 readMs, quint32 writeMs)
{
    return configure(handle, "timeouts", [=](sim::VirtualLinkSettings& s) {
        s.readTimeoutMs = readMs;
        s.writeTimeoutMs = writeMs;
    });
}

Status SimulatedFtdiLibrary::purge(Handle handle, quint32 mask)
{
    Session session;
    if (const Status status = lookup(handle, "purge", &session))
        return status;
    // Each mask bit becomes one flag. A mask with neither bit set still calls hostPurge, with both
    // flags false.
    return session.instrument->hostPurge(session.session, mask & PurgeRx, mask & PurgeTx) ? Ok
                                                                                          : IoError;
}

Status SimulatedFtdiLibrary::read(Handle handle, void* buffer, quint32 toRead, quint32* bytesRead)
{
    // Zeroing first means every failure leaves 0 in *bytesRead whenever the pointer is given.
    if (bytesRead)
        *bytesRead = 0;
    // hostRead takes an int, so a request above INT_MAX, such as 0x80000000, is refused. A null
    // buffer is allowed only with a length of zero.
    if (!bytesRead || (!buffer && toRead > 0) || toRead > quint32(std::numeric_limits<int>::max()))
        return InvalidParameter;
    Session session;
    if (const Status status = lookup(handle, "read", &session))
        return status;
    int got = 0;
    if (!session.instrument->hostRead(session.session, static_cast<char*>(buffer), int(toRead),
                                      &got))
        return IoError;
    *bytesRead = quint32(got);
    return Ok;
}

Status SimulatedFtdiLibrary::write(Handle handle, const void* buffer, quint32 toWrite,
                                   quint32* bytesWritten)
{
    // Zeroing first means every failure leaves 0 in *bytesWritten whenever the pointer is given.
    if (bytesWritten)
        *bytesWritten = 0;
    if (!bytesWritten || (!buffer && toWrite > 0) ||
        toWrite > quint32(std::numeric_limits<int>::max()))
        return InvalidParameter;
    Session session;
    if (const Status status = lookup(handle, "write", &session))
        return status;
    int written = 0;
    if (!session.instrument->hostWrite(session.session, static_cast<const char*>(buffer),
                                       int(toWrite), &written))
        return IoError;
    *bytesWritten = quint32(written);
    return Ok;
}

Status SimulatedFtdiLibrary::getQueueStatus(Handle handle, quint32* rxBytes)
{
    if (!rxBytes)
        return InvalidParameter;
    *rxBytes = 0;
    Session session;
    if (const Status status = lookup(handle, "queue", &session))
        return status;
    int rx = 0;
    if (!session.instrument->hostQueueLength(session.session, &rx))
        return IoError;
    *rxBytes = quint32(rx);
    return Ok;
}

Status SimulatedFtdiLibrary::getStatus(Handle handle, quint32* rxBytes, quint32* txBytes,
                                       quint32* eventStatus)
{
    if (!rxBytes || !txBytes || !eventStatus)
        return InvalidParameter;
    *rxBytes = *txBytes = *eventStatus = 0;
    Session session;
    if (const Status status = lookup(handle, "status", &session))
        return status;
    int rx = 0;
    if (!session.instrument->hostQueueLength(session.session, &rx))
        return IoError;
    *rxBytes = quint32(rx);
    return Ok;
}

} // namespace ftdi

namespace ftdi {

Status SimulatedFtdiLibrary::getModemStatus(Handle handle, quint32* status)
{
    if (!status)
        return InvalidParameter;
    *status = 0;
    Session session;
    // This uses the same call name as getStatus, so a failure injected for "status" hits both
    // calls.
    if (const Status result = lookup(handle, "status", &session))
        return result;
    return session.instrument->hostModemStatus(session.session, status) ? Ok : IoError;
}

} // namespace ftdi
