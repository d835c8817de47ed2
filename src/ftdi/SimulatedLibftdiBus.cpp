/*
 * Presents the virtual instruments to the libftdi backend. enumerate lists each present
 * instrument, and open finds one by its USB address and starts a host session in which the chip is
 * read only on request. The session is wrapped in a SimulatedLibftdiPort, which forwards every
 * call to the instrument along with its session id, turns a false result into IoError, and closes
 * the session when it is destroyed.
 */
#include "ftdi/SimulatedLibftdiBus.h"

#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiPort.h"
#include "ftdi/SimulatedEeprom.h"
#include "sim/VirtualUsbBus.h"

namespace ftdi {

namespace {

// Every entry reports this one bus number.
constexpr quint8 BusNumber = 1;

// One opened virtual chip, as libftdi would drive it.
class SimulatedLibftdiPort : public LibftdiPort
{
public:
    SimulatedLibftdiPort(std::shared_ptr<sim::VirtualInstrument> instrument, quint64 session)
        : m_instrument(std::move(instrument))
        , m_session(session)
    {
    }
    // The destructor ends the host session, so releasing the last reference to the port closes it.
    ~SimulatedLibftdiPort() override { close(); }

    // *got is zeroed first. A size of zero or less returns Ok without calling the instrument.
    Status readAvailable(char* buffer, int size, int* got) override
    {
        *got = 0;
        if (size <= 0)
            return Ok;
        // hostReadChip asks the chip itself, which fits the OnRequest reading mode the session was
        // opened with.
        return m_instrument->hostReadChip(m_session, buffer, size, got) ? Ok : IoError;
    }
    Status write(const char* data, int size, int* written) override
    {
        // Pointers and size are passed to hostWrite without any checks here.
        return m_instrument->hostWrite(m_session, data, size, written) ? Ok : IoError;
    }
    Status purge(bool receive, bool transmit) override
    {
        return m_instrument->hostPurge(m_session, receive, transmit) ? Ok : IoError;
    }
    Status setBaudRate(quint32 baud) override
    {
        return configure([=](sim::VirtualLinkSettings& s) { s.baudRate = baud; });
    }
    Status setLineProperties(quint8 wordLength, quint8 stopBits, quint8 parity) override
    {
        return configure([=](sim::VirtualLinkSettings& s) {
            s.wordLength = wordLength;
            s.stopBits = stopBits;
            s.parity = parity;
        });
    }
    Status setFlowControl(quint16 mode, char xon, char xoff) override
    {
        return configure([=](sim::VirtualLinkSettings& s) {
            s.flowControl = mode;
            s.xon = xon;
            s.xoff = xoff;
        });
    }
    Status setModemLines(bool dtr, bool rts) override
    {
        return m_instrument->hostSetModemLines(m_session, dtr, rts) ? Ok : IoError;
    }
    Status setLatencyTimer(quint8 milliseconds) override
    {
        return configure([=](sim::VirtualLinkSettings& s) { s.latencyMs = milliseconds; });
    }
    Status setChunkSizes(quint32 inSize, quint32 outSize) override
    {
        return configure([=](sim::VirtualLinkSettings& s) {
            s.inTransferSize = inSize;
            s.outTransferSize = outSize;
        });
    }
    Status setWriteTimeout(quint32 milliseconds) override
    {
        return configure([=](sim::VirtualLinkSettings& s) { s.writeTimeoutMs = milliseconds; });
    }
    Status pollModemStatus(quint16* status) override
    {
        quint32 value = 0;
        if (!m_instrument->hostModemStatus(m_session, &value))
            return IoError;
        *status = quint16(value);
        return Ok;
    }
    Status readEeprom(ProgramData* data) override
    {
        sim::VirtualEeprom eeprom;
        if (!m_instrument->hostEepromRead(m_session, &eeprom))
            return IoError;
        toProgramData(eeprom, data);
        return Ok;
    }
    Status programEeprom(const ProgramData& data) override
    {
        return m_instrument->hostEepromProgram(m_session, fromProgramData(data)) ? Ok : IoError;
    }
    void close() override { m_instrument->hostClose(m_session); }

private:
    // Shared by the setters: hostConfigure applies change to the link settings of this port's
    // session.
    Status configure(const std::function<void(sim::VirtualLinkSettings&)>& change)
    {
        return m_instrument->hostConfigure(m_session, change) ? Ok : IoError;
    }

    const std::shared_ptr<sim::VirtualInstrument> m_instrument;
    const quint64 m_session;
};

} // namespace

SimulatedLibftdiBus::SimulatedLibftdiBus(std::shared_ptr<sim::VirtualUsbBus> bus)
    : m_bus(std::move(bus))
{
}

// openHere holds the keys of entries this process already has open.
QVector<LibftdiDeviceEntry> SimulatedLibftdiBus::enumerate(const QSet<quint64>& openHere)
{
    QVector<LibftdiDeviceEntry> entries;
    for (const auto& instrument : m_bus->instruments()) {
        if (!instrument->isPresent())
            continue;
        const sim::VirtualEeprom eeprom = instrument->eeprom();
        LibftdiDeviceEntry entry;
        entry.vendorId = eeprom.vendorId;
        entry.productId = eeprom.productId;
        entry.busNumber = BusNumber;
        entry.deviceAddress = instrument->usbAddress();
        // The port number is the low 8 bits of the location id; for example, 0x0123 gives 0x23.
        entry.portNumber = quint8(instrument->locationId());
        entry.type = instrument->chipType();
        entry.locationId = instrument->locationId();
        // As on the real bus: a port open here is left alone, its strings are not read again.
        if (!openHere.contains(entry.key())) {
            entry.serialNumber = eeprom.serialNumber;
            entry.description = eeprom.description;
            entry.heldElsewhere =
                instrument->openState() == sim::VirtualInstrument::OpenState::OpenElsewhere;
            entry.noAccess = instrument->isAccessDenied();
        }
        entries.append(entry);
    }
    return entries;
}

Status SimulatedLibftdiBus::open(const LibftdiDeviceEntry& entry,
                                 std::shared_ptr<LibftdiPort>* port)
{
    if (!port)
        return InvalidParameter;
    // Resetting first leaves *port empty on every failure path.
    port->reset();
    for (const auto& instrument : m_bus->instruments()) {
        // The address, never the identity: a stale entry must not open a re-enumerated device.
        if (!instrument->isPresent() || instrument->usbAddress() != entry.deviceAddress)
            continue;
        // Access is checked only after an address matches, so a denied device returns
        // DeviceNotOpened rather than DeviceNotFound. The first matching instrument decides the
        // result.
        if (instrument->isAccessDenied())
            return DeviceNotOpened;
        quint64 session = 0;
        if (!instrument->hostOpen(&session, sim::HostReading::OnRequest))
            return DeviceNotOpened;
        *port = std::make_shared<SimulatedLibftdiPort>(instrument, session);
        return Ok;
    }
    // Reached when no present instrument has the entry's address.
    return DeviceNotFound;
}

} // namespace ftdi
