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
constexpr quint32 LinkByteRate = 500000 / 11; // 500000 baud, 8 data bits + parity + start + stop
} // namespace chip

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

    // --- host side (called by the host's chip library) ---
    // All return false when the session no longer matches (unplugged, re-plugged, closed).
    bool hostOpen(quint64* session);
    void hostClose(quint64 session);
    bool hostEepromRead(quint64 session, VirtualEeprom* eeprom);
    bool hostEepromProgram(quint64 session, const VirtualEeprom& eeprom);
    bool hostConfigure(quint64 session, const std::function<void(VirtualLinkSettings&)>& change);
    bool hostPurge(quint64 session, bool rx, bool tx);
    // Waits up to the read timeout for count bytes; returns what came (possibly fewer).
    bool hostRead(quint64 session, char* buffer, int count, int* got);
    bool hostWrite(quint64 session, const char* buffer, int count, int* written);
    bool hostQueueLength(quint64 session, int* rx);

    // --- what the host did, for tests ---
    VirtualLinkSettings linkSettings() const;
    QByteArray receivedFromHost() const; // every byte the host wrote since power-on
    quint64 bytesSentToHost() const;     // every byte the firmware put on the wire, ever
    void clearReceivedFromHost();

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

    std::shared_ptr<VirtualClock> m_clock;
    const quint32 m_locationId;

    mutable std::mutex m_mutex;
    std::condition_variable m_dataArrived;
    VirtualEeprom m_eeprom;
    VirtualLinkSettings m_settings;
    bool m_plugged = false;
    OpenState m_openState = OpenState::Closed;
    quint64 m_session = 1;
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
    QByteArray m_toHost;                            // in the host's receive queue
    QByteArray m_fromHost;
};

} // namespace sim
