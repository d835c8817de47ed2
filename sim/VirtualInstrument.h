#pragma once

#include "sim/VirtualClock.h"
#include "sim/VirtualLinkEngine.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace sim {

// Numbers the instrument's USB chip uses; the host library maps them onto its own.
namespace chip {
constexpr quint32 TypeR = 5; // the single-port R series chip of the Strovak-u
constexpr quint16 VendorId = 0x0403;
constexpr quint16 ProductId = 0x6001;
constexpr quint32 LinkByteRate = 500000 / 11;    // 500000 baud, 8 data bits + parity + start + stop
constexpr int ReceiveBufferSize = 256;           // the R series chip's receive buffer
constexpr int PacketPayload = 62;                // data bytes in one 64-byte USB packet
constexpr quint32 LineTransmitterEmpty = 0x4000; // line status bit of the modem status
} // namespace chip

// How the host's side takes what the chip received.
enum class HostReading {
    // The chip maker's driver keeps reading the chip into its own queue while the port is open,
    // so the chip's small buffer never fills.
    DriverKeepsReading,
    // Through libusb the chip is read only while the host asks: what does not fit into the
    // chip's buffer in between is lost (or held off by the handshake).
    OnRequest,
};

// What the chip saw of the host's reads, for tests and measurements.
struct VirtualChipStatistics {
    quint64 dropped = 0;         // bytes that reached a full chip buffer and were lost
    quint64 readByHost = 0;      // bytes the host took from the chip (OnRequest)
    quint64 reads = 0;           // reads of the chip by the host (OnRequest)
    qint64 longestReadGapUs = 0; // longest time between two reads while the host had it open
    quint64 readGapsOver2Ms = 0;
    quint64 readGapsOverBuffer = 0; // longer than the buffer holds at line rate
};

// The EEPROM contents that matter on the link: identity strings and the few options the host
// programs.
struct VirtualEeprom {
    QByteArray serialNumber;
    QByteArray description;
    quint16 vendorId = chip::VendorId;
    quint16 productId = chip::ProductId;
    quint16 maxPower = 90;
    bool selfPowered = false;
    bool serialNumberEnabled = true;
    quint8 cbus0 = 0;
    bool d2xxDriver = true;
};

// The link settings the host last gave the chip; recorded so tests can check them.
struct VirtualLinkSettings {
    quint32 baudRate = 9600;
    quint8 wordLength = 8;
    quint8 stopBits = 0;
    quint8 parity = 0;
    quint16 flowControl = 0;
    char xon = 0;
    char xoff = 0;
    quint8 latencyMs = 16;
    quint32 inTransferSize = 4096;
    quint32 outTransferSize = 4096;
    quint32 readTimeoutMs = 0;
    quint32 writeTimeoutMs = 0;
    int purges = 0;
    // The chip's DTR and RTS outputs (RTS is the instrument's clear-to-send).
    bool dtr = true;
    bool rts = true;
};

// One virtual Strovak-u: identity, EEPROM, chip settings and the byte pipe in both directions.
// Thread-safe: the host library calls it from the GUI thread and from protocol workers at once.
class VirtualInstrument
{
public:
    enum class OpenState { Closed, OpenHere, OpenElsewhere };

    VirtualInstrument(const QByteArray& serialNumber, const QByteArray& description,
                      quint32 locationId, std::shared_ptr<VirtualClock> clock = {});
    ~VirtualInstrument();

    VirtualInstrument(const VirtualInstrument&) = delete;
    VirtualInstrument& operator=(const VirtualInstrument&) = delete;

    // --- identity and EEPROM ---
    quint32 chipType() const { return chip::TypeR; }
    quint32 locationId() const { return m_locationId; }
    VirtualEeprom eeprom() const;
    void setEeprom(const VirtualEeprom& eeprom);

    // --- bus state (driven by the bus and by tests) ---
    bool isPlugged() const;
    OpenState openState() const;
    // Another program holds the instrument: the host sees it as open and cannot use it.
    void setOpenElsewhere(bool elsewhere);
    // Every open, plug and unplug starts a new session; a handle belongs to one session.
    quint64 session() const;
    // On the bus now: plugged and not in the middle of a re-enumeration.
    bool isPresent();
    // The USB address the host enumerates it under; a new one after every re-enumeration.
    quint8 usbAddress() const;
    // How long the chip is gone from the bus when it re-enumerates (clock time; 200 ms).
    void setReenumerationAbsenceUs(qint64 us);
    // Whether a change of programs re-enumerates the chip (on by default, as on the hardware).
    void setReenumerates(bool reenumerates);
    // Leaves the bus now and comes back with a new address after the absence, as the instrument
    // does when it starts its bootloader or its application: the host's session ends.
    void reenumerate();
    // The USB node of the instrument is not accessible to this user: it is listed, with its
    // strings, but cannot be opened.
    void setAccessDenied(bool denied);
    bool isAccessDenied() const;

    // --- host side (called by the host's chip library) ---
    // All return false when the session no longer matches (unplugged, re-plugged, closed).
    bool hostOpen(quint64* session, HostReading reading = HostReading::DriverKeepsReading);
    void hostClose(quint64 session);
    bool hostEepromRead(quint64 session, VirtualEeprom* eeprom);
    bool hostEepromProgram(quint64 session, const VirtualEeprom& eeprom);
    bool hostConfigure(quint64 session, const std::function<void(VirtualLinkSettings&)>& change);
    bool hostPurge(quint64 session, bool rx, bool tx);
    // Waits up to the read timeout for count bytes; returns what came (possibly fewer).
    bool hostRead(quint64 session, char* buffer, int count, int* got);
    bool hostWrite(quint64 session, const char* buffer, int count, int* written);
    bool hostQueueLength(quint64 session, int* rx);
    // OnRequest: one read of the chip, as one USB IN transfer: returns once the chip holds a
    // packet's worth or its latency period has passed, with what it holds (up to size).
    bool hostReadChip(quint64 session, char* buffer, int size, int* got);
    bool hostSetModemLines(quint64 session, bool dtr, bool rts);
    // Modem and line status (chip::LineTransmitterEmpty once the host's bytes have left).
    bool hostModemStatus(quint64 session, quint32* status);

    // --- what the host did, for tests ---
    VirtualLinkSettings linkSettings() const;
    QByteArray receivedFromHost() const; // every byte the host wrote since power-on
    quint64 bytesSentToHost() const;     // every byte the firmware put on the wire, ever
    void clearReceivedFromHost();
    VirtualChipStatistics chipStatistics() const;
    void resetChipStatistics();
    // Receive buffer size of the chip (bytes), for OnRequest hosts.
    void setChipReceiveBufferSize(int bytes);

    // --- the instrument's side ---
    void setEngine(std::unique_ptr<VirtualLinkEngine> engine);
    // Runs f with the instrument locked and its engine (may be null), for tests and engine setup.
    void withEngine(const std::function<void(VirtualLinkEngine*)>& f);
    // Puts bytes on the wire towards the host, as if the firmware sent them.
    void sendToHost(const QByteArray& bytes);
    // Paced: bytes reach the host at the link's byte rate by the clock. Unpaced: at once.
    void setPaced(bool paced);
    // While paced, the host's bytes take their time on the wire as well: the firmware's answer
    // leaves no earlier than the last byte written to it could have arrived. Off by default.
    void setHostWritesPaced(bool paced);
    std::shared_ptr<VirtualClock> clock() const { return m_clock; }

    // --- faults ---
    // Makes one chip call fail with the given chip status ("open", "close", "eepromRead",
    // "eepromProgram", "baud", "data", "flow", "latency", "usb", "timeouts", "purge", "read",
    // "write", "queue", "status"); status 0 clears it. The host library consults this.
    void setCallFailure(const QString& call, quint32 status);
    quint32 callFailure(const QString& call) const;
    // The next purge of the receive queue catches a frame in flight: the last keep bytes of the
    // queue (the rest of that frame) arrive after the purge, so the host's new session starts
    // in the middle of a frame.
    void cutFrameAtNextPurge(int keep);

    // --- bus only ---
    void plugged();
    void unplugged();

private:
    class Wire;
    bool sessionOk(quint64 session) const;
    void putOnWire(const QByteArray& bytes, qint64 nowUs);
    void pumpLocked();
    // The instrument's UART sends only while its clear-to-send (the chip's RTS) is active: the
    // serial numbers that select RTS/CTS flow control say so.
    bool usesHandshakeLocked() const;
    bool presentLocked() const;
    void endSessionLocked();
    void reenumerateIfDueLocked();

    std::shared_ptr<VirtualClock> m_clock;
    const quint32 m_locationId;

    mutable std::mutex m_mutex;
    std::condition_variable m_dataArrived;
    VirtualEeprom m_eeprom;
    VirtualLinkSettings m_settings;
    bool m_plugged = false;
    OpenState m_openState = OpenState::Closed;
    quint64 m_session = 1;
    HostReading m_hostReading = HostReading::DriverKeepsReading;
    quint8 m_usbAddress = 1;
    qint64 m_absentUntilUs = 0;
    qint64 m_reenumerationAbsenceUs = 200000;
    static constexpr qint64 ReenumerationGraceUs = 50000;
    bool m_reenumerationPending = false;
    qint64 m_reenumerationDueUs = 0;
    bool m_reenumerates = true;
    bool m_accessDenied = false;
    int m_chipBufferSize = chip::ReceiveBufferSize;
    VirtualChipStatistics m_chipStatistics;
    qint64 m_lastChipReadUs = -1;
    QMap<QString, quint32> m_callFailures;
    int m_purgeKeeps = 0;

    std::unique_ptr<VirtualLinkEngine> m_engine;
    std::unique_ptr<Wire> m_wire;
    bool m_paced = true;
    bool m_hostWritesPaced = false;
    qint64 m_hostBytesArrivedUs = 0;
    quint64 m_bytesSentToHost = 0; // when the host's last written byte is through the wire
    qint64 m_lastPumpUs = 0;
    double m_byteCredit = 0;
    QVector<QPair<qint64, QByteArray>> m_scheduled; // (due, bytes), in due order
    QByteArray m_onWire;                            // sent, not yet at the host
    QByteArray m_toHost; // in the chip's receive buffer, or the host driver's queue
    QByteArray m_fromHost;
};

} // namespace sim
