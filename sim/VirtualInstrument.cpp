/*
 * Simulates the device end of the USB serial pipe, with all state guarded by m_mutex. Host calls
 * first check their session. hostWrite passes bytes to the engine, which answers through Wire.
 * Outgoing bytes move from m_scheduled (kept in due order) to m_onWire through putOnWire, then to
 * m_toHost. pumpLocked, run by host reads and queries, releases due entries, lets the engine
 * advance, and moves wire bytes at LinkByteRate, subject to the RTS handshake and the chip buffer.
 * A re-enumeration is only marked pending; reenumerateIfDueLocked carries it out once all output
 * has been delivered or the grace period has passed.
 */
#include "sim/VirtualInstrument.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>

namespace sim {

// The firmware's view of the pipe; only used with the instrument locked.
class VirtualInstrument::Wire : public VirtualWire
{
public:
    explicit Wire(VirtualInstrument& instrument)
        : m_instrument(instrument)
    {
    }

    qint64 nowUs() const override { return m_instrument.m_clock->nowUs(); }

    // Runs with the instrument's mutex held, because engines are only called from locked members.
    void send(const QByteArray& bytes) override
    {
        // An answer cannot leave before the question has arrived.
        if (m_instrument.m_paced && m_instrument.m_hostWritesPaced &&
            m_instrument.m_hostBytesArrivedUs > nowUs()) {
            // Goes through sendAt, which keeps the bytes scheduled until the host's bytes have
            // arrived and then releases them in due order.
            sendAt(m_instrument.m_hostBytesArrivedUs, bytes);
            return;
        }
        // What was due before now leaves first: a slow pump must not let this answer overtake
        // the acknowledgement scheduled ahead of it.
        auto& scheduled = m_instrument.m_scheduled;
        // Due entries go on the wire in their scheduled order before these bytes, so the output
        // order follows due times.
        while (!scheduled.isEmpty() && scheduled.first().first <= nowUs()) {
            const auto entry = scheduled.takeFirst();
            m_instrument.putOnWire(entry.second, entry.first);
        }
        m_instrument.putOnWire(bytes, nowUs());
    }

    // A due time already passed is treated as a plain send. upper_bound inserts after entries with
    // an equal due time: with entries due at 100, 200 and 200, a new one due at 200 goes last, so
    // bytes due at the same time stay in the order they were sent.
    void sendAt(qint64 dueUs, const QByteArray& bytes) override
    {
        if (dueUs <= nowUs()) {
            send(bytes);
            return;
        }
        auto& scheduled = m_instrument.m_scheduled;
        auto at = std::upper_bound(
            scheduled.begin(), scheduled.end(), dueUs,
            [](qint64 due, const QPair<qint64, QByteArray>& entry) { return due < entry.first; });
        scheduled.insert(at, qMakePair(dueUs, bytes));
    }

    void reenumerate() override
    {
        auto& i = m_instrument;
        // With re-enumeration turned off, a change of programs leaves the session and address as
        // they are.
        if (!i.m_reenumerates)
            return;
        // What the old program said last still reaches the host (the boot program's status byte
        // for its exit); the chip goes once that has been read, or after a grace period.
        i.m_reenumerationDueUs = nowUs() + ReenumerationGraceUs;
        i.m_reenumerationPending = true;
        // If nothing is left to deliver, the re-enumeration happens at once.
        i.reenumerateIfDueLocked();
    }

private:
    VirtualInstrument& m_instrument;
};

// Without a clock the instrument uses a SystemClock. Wire keeps a reference to *this, so copying
// is deleted.
VirtualInstrument::VirtualInstrument(const QByteArray& serialNumber, const QByteArray& description,
                                     quint32 locationId, std::shared_ptr<VirtualClock> clock)
    : m_clock(clock ? std::move(clock) : std::make_shared<SystemClock>())
    , m_locationId(locationId)
    , m_wire(std::make_unique<Wire>(*this))
{
    m_eeprom.serialNumber = serialNumber;
    m_eeprom.description = description;
}

VirtualInstrument::~VirtualInstrument() = default;

// The getters and setters below lock m_mutex for each call and return by value, so callers on
// other threads get a consistent snapshot.
VirtualEeprom VirtualInstrument::eeprom() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_eeprom;
}

void VirtualInstrument::setEeprom(const VirtualEeprom& eeprom)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_eeprom = eeprom;
}

bool VirtualInstrument::isPlugged() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_plugged;
}

VirtualInstrument::OpenState VirtualInstrument::openState() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_openState;
}

// Only moves between Closed and OpenElsewhere; a session open here is not touched.
void VirtualInstrument::setOpenElsewhere(bool elsewhere)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (elsewhere && m_openState == OpenState::Closed)
        m_openState = OpenState::OpenElsewhere;
    else if (!elsewhere && m_openState == OpenState::OpenElsewhere)
        m_openState = OpenState::Closed;
}

quint64 VirtualInstrument::session() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_session;
}

bool VirtualInstrument::presentLocked() const
{
    return m_plugged && m_clock->nowUs() >= m_absentUntilUs;
}

// Runs a due re-enumeration first, so a pending one is reflected in the answer.
bool VirtualInstrument::isPresent()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    reenumerateIfDueLocked();
    return presentLocked();
}

quint8 VirtualInstrument::usbAddress() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_usbAddress;
}

// Negative absences are clamped to 0: the chip comes back at once.
void VirtualInstrument::setReenumerationAbsenceUs(qint64 us)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_reenumerationAbsenceUs = qMax<qint64>(0, us);
}

void VirtualInstrument::setReenumerates(bool reenumerates)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_reenumerates = reenumerates;
}

void VirtualInstrument::reenumerate()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wire->reenumerate();
}

void VirtualInstrument::reenumerateIfDueLocked()
{
    if (!m_reenumerationPending)
        return;
    const qint64 now = m_clock->nowUs();
    // Delivered means nothing is scheduled, on the wire or waiting in the host queue. Until then,
    // the re-enumeration waits for the grace deadline.
    const bool delivered = m_scheduled.isEmpty() && m_onWire.isEmpty() && m_toHost.isEmpty();
    if (!delivered && now < m_reenumerationDueUs)
        return;
    m_reenumerationPending = false;
    m_absentUntilUs = now + m_reenumerationAbsenceUs;
    // Addresses 1..127; the bus hands out the next free one.
    m_usbAddress = quint8(m_usbAddress % 127 + 1);
    if (m_openState == OpenState::OpenHere)
        m_openState = OpenState::Closed;
    // The chip starts afresh: its buffers and settings are gone.
    m_settings = VirtualLinkSettings();
    endSessionLocked();
}

// Bumping m_session makes sessionOk fail for every handle issued so far. notify_all wakes host
// reads blocked on m_dataArrived so they notice and return false.
void VirtualInstrument::endSessionLocked()
{
    ++m_session;
    m_reenumerationPending = false;
    m_scheduled.clear();
    m_onWire.clear();
    m_toHost.clear();
    m_lastChipReadUs = -1;
    m_dataArrived.notify_all();
}

void VirtualInstrument::setAccessDenied(bool denied)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_accessDenied = denied;
}

bool VirtualInstrument::isAccessDenied() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_accessDenied;
}

bool VirtualInstrument::sessionOk(quint64 session) const
{
    return presentLocked() && m_openState == OpenState::OpenHere && session == m_session;
}

// Fails while the instrument is absent, open anywhere, or denied. The returned session is the new
// counter value, and every later host call must present it.
bool VirtualInstrument::hostOpen(quint64* session, HostReading reading)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!presentLocked() || m_openState != OpenState::Closed || m_accessDenied)
        return false;
    m_openState = OpenState::OpenHere;
    m_hostReading = reading;
    // The chip maker's driver raises DTR and RTS on open, as the kernel's serial driver does;
    // through libusb they stay inactive until the host drives them.
    m_settings.dtr = m_settings.rts = reading == HostReading::DriverKeepsReading;
    m_lastChipReadUs = -1;
    *session = ++m_session;
    return true;
}

// Closing bumps the session too, so the closed handle cannot be used again, and waiting readers
// are woken.
void VirtualInstrument::hostClose(quint64 session)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return;
    m_openState = OpenState::Closed;
    ++m_session;
    m_dataArrived.notify_all();
}

bool VirtualInstrument::hostEepromRead(quint64 session, VirtualEeprom* eeprom)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return false;
    *eeprom = m_eeprom;
    return true;
}

bool VirtualInstrument::hostEepromProgram(quint64 session, const VirtualEeprom& eeprom)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return false;
    m_eeprom = eeprom;
    return true;
}

// change runs with m_mutex held, so it must not call locking members of this instrument.
bool VirtualInstrument::hostConfigure(quint64 session,
                                      const std::function<void(VirtualLinkSettings&)>& change)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return false;
    change(m_settings);
    return true;
}

// Pumping first moves bytes already due into the queue, so the purge clears them too. With
// m_purgeKeeps at 5, the last 5 bytes survive; at 0, right() leaves the queue empty. Resetting it
// makes the cut happen only once.
bool VirtualInstrument::hostPurge(quint64 session, bool rx, bool tx)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return false;
    ++m_settings.purges;
    if (rx) {
        pumpLocked();
        m_toHost = m_toHost.right(m_purgeKeeps);
        m_purgeKeeps = 0;
    }
    if (tx && m_engine)
        m_engine->purged();
    return true;
}

// A read timeout of 0 makes the deadline already expired, so the loop pumps once and returns what
// is there. Paced bytes reach m_toHost only through pumpLocked, so the wait lasts at most 1 ms
// between pumps.
bool VirtualInstrument::hostRead(quint64 session, char* buffer, int count, int* got)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *got = 0;
    if (!sessionOk(session))
        return false;
    // A zero read timeout returns what is there rather than blocking without end: nothing the
    // host does may hang it.
    QDeadlineTimer deadline(m_settings.readTimeoutMs);
    for (;;) {
        pumpLocked();
        if (m_toHost.size() >= count || deadline.hasExpired())
            break;
        // Paced output trickles in as the clock runs: look again every millisecond.
        m_dataArrived.wait_for(
            lock, std::chrono::milliseconds(qMin<qint64>(1, deadline.remainingTime())));
        // Close, unplug and re-enumeration notify m_dataArrived, so the session is checked again
        // after every wait.
        if (!sessionOk(session))
            return false;
    }
    const int n = qMin(count, m_toHost.size());
    std::copy_n(m_toHost.constData(), n, buffer);
    m_toHost.remove(0, n);
    *got = n;
    // Taking the last queued byte may complete delivery, which lets a pending re-enumeration go
    // ahead now.
    reenumerateIfDueLocked();
    return true;
}

bool VirtualInstrument::hostWrite(quint64 session, const char* buffer, int count, int* written)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *written = 0;
    if (!sessionOk(session))
        return false;
    const QByteArray bytes(buffer, count);
    m_fromHost.append(bytes);
    if (m_paced && m_hostWritesPaced) {
        const qint64 now = m_clock->nowUs();
        // Transmission starts at the later of now and the end of the previous write. LinkByteRate
        // is 45454 bytes/s, so 10 bytes take 10000000/45454 = 220 us. Wire::send holds the
        // engine's answer until then.
        m_hostBytesArrivedUs =
            qMax(now, m_hostBytesArrivedUs) + qint64(count) * 1000000 / chip::LinkByteRate;
    }
    *written = count;
    // The engine sees the bytes at once, with the lock held; only its answer's timing is paced.
    if (m_engine)
        m_engine->receive(bytes, *m_wire);
    return true;
}

bool VirtualInstrument::hostReadChip(quint64 session, char* buffer, int size, int* got)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *got = 0;
    if (!sessionOk(session))
        return false;
    const qint64 now = m_clock->nowUs();
    // No gap is recorded for the first read after open, purge of statistics or session end,
    // because m_lastChipReadUs is -1 then.
    if (m_lastChipReadUs >= 0) {
        const qint64 gap = now - m_lastChipReadUs;
        m_chipStatistics.longestReadGapUs = qMax(m_chipStatistics.longestReadGapUs, gap);
        m_chipStatistics.readGapsOver2Ms += gap > 2000;
        // With the default 256-byte buffer, the threshold is 256000000/45454 = 5632 us.
        m_chipStatistics.readGapsOverBuffer +=
            gap > qint64(m_chipBufferSize) * 1000000 / chip::LinkByteRate;
    }
    m_lastChipReadUs = now;
    ++m_chipStatistics.reads;
    // The chip answers an IN request once it has a packet's worth or its latency timer runs out
    // (real time: the host's thread waits for it as it would for the chip).
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(qMax<int>(1, m_settings.latencyMs));
    for (;;) {
        pumpLocked();
        // The wait ends early once a full 62-byte packet is queued, or less when the host asked
        // for fewer bytes.
        if (m_toHost.size() >= qMin(size, chip::PacketPayload))
            break;
        // On timeout, one last pump picks up bytes that came due meanwhile; the read may still
        // return 0 bytes.
        if (m_dataArrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            pumpLocked();
            break;
        }
        if (!sessionOk(session))
            return false;
    }
    // Gone while the host waited (unplugged, or re-enumerated on its own account).
    if (!sessionOk(session))
        return false;
    const int n = qMin(size, m_toHost.size());
    std::copy_n(m_toHost.constData(), n, buffer);
    m_toHost.remove(0, n);
    m_chipStatistics.readByHost += quint64(n);
    *got = n;
    reenumerateIfDueLocked();
    return true;
}

bool VirtualInstrument::hostSetModemLines(quint64 session, bool dtr, bool rts)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sessionOk(session))
        return false;
    pumpLocked();
    m_settings.dtr = dtr;
    m_settings.rts = rts;
    return true;
}

bool VirtualInstrument::hostModemStatus(quint64 session, quint32* status)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *status = 0;
    if (!sessionOk(session))
        return false;
    // The instrument's RTS and DTR are wired to the chip's CTS and DSR; it keeps them active.
    *status = 0x0010 | 0x0020;
    // Without host-write pacing the transmitter is always reported empty; with it, only once the
    // clock has passed m_hostBytesArrivedUs.
    if (!(m_paced && m_hostWritesPaced) || m_clock->nowUs() >= m_hostBytesArrivedUs)
        *status |= chip::LineTransmitterEmpty;
    return true;
}

VirtualChipStatistics VirtualInstrument::chipStatistics() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_chipStatistics;
}

// Forgetting the last read time keeps a gap from before the reset out of the new statistics.
void VirtualInstrument::resetChipStatistics()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_chipStatistics = VirtualChipStatistics();
    m_lastChipReadUs = -1;
}

void VirtualInstrument::setChipReceiveBufferSize(int bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Pumping first applies the old buffer size to bytes that were already due.
    pumpLocked();
    m_chipBufferSize = qMax(1, bytes);
}

bool VirtualInstrument::usesHandshakeLocked() const
{
    // ORing with 0x20 lowercases an ASCII 'B', so a third serial character of 'b' or 'B' selects
    // the handshake.
    return m_eeprom.serialNumber.size() > 2 && (m_eeprom.serialNumber.at(2) | 0x20) == 'b';
}

// Pumps first, so the count includes bytes that have arrived by now.
bool VirtualInstrument::hostQueueLength(quint64 session, int* rx)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *rx = 0;
    if (!sessionOk(session))
        return false;
    pumpLocked();
    *rx = m_toHost.size();
    return true;
}

VirtualLinkSettings VirtualInstrument::linkSettings() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_settings;
}

QByteArray VirtualInstrument::receivedFromHost() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_fromHost;
}

quint64 VirtualInstrument::bytesSentToHost() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_bytesSentToHost;
}

void VirtualInstrument::clearReceivedFromHost()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_fromHost.clear();
}

// The previous engine is destroyed. A new engine on a plugged instrument is powered on at once, as
// plugged() would do.
void VirtualInstrument::setEngine(std::unique_ptr<VirtualLinkEngine> engine)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_engine = std::move(engine);
    if (m_engine && m_plugged)
        m_engine->poweredOn();
}

// f runs with m_mutex held; calling a locking member of this instrument from f would deadlock,
// because std::mutex is not recursive.
void VirtualInstrument::withEngine(const std::function<void(VirtualLinkEngine*)>& f)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    f(m_engine.get());
}

void VirtualInstrument::sendToHost(const QByteArray& bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Wakes any host read that is waiting, so unpaced bytes are seen at once.
    m_wire->send(bytes);
    m_dataArrived.notify_all();
}

void VirtualInstrument::setPaced(bool paced)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Bytes already due are moved under the old mode before the switch.
    pumpLocked();
    m_paced = paced;
}

void VirtualInstrument::setHostWritesPaced(bool paced)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_hostWritesPaced = paced;
}

void VirtualInstrument::setCallFailure(const QString& call, quint32 status)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (status == 0)
        m_callFailures.remove(call);
    else
        m_callFailures.insert(call, status);
}

quint32 VirtualInstrument::callFailure(const QString& call) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_callFailures.value(call, 0);
}

void VirtualInstrument::cutFrameAtNextPurge(int keep)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_purgeKeeps = qMax(0, keep);
}

// Clearing m_absentUntilUs makes the instrument present at once. The settings reset and the engine
// powers on, while the queues were already emptied by unplugged.
void VirtualInstrument::plugged()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_plugged = true;
    m_absentUntilUs = 0;
    ++m_session;
    m_settings = VirtualLinkSettings();
    if (m_engine)
        m_engine->poweredOn();
}

void VirtualInstrument::unplugged()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_plugged = false;
    if (m_openState == OpenState::OpenHere)
        m_openState = OpenState::Closed;
    // Plugged in again it is enumerated afresh.
    m_usbAddress = quint8(m_usbAddress % 127 + 1);
    endSessionLocked();
}

// Counts every byte handed to the wire, including bytes later dropped by a full chip buffer.
void VirtualInstrument::putOnWire(const QByteArray& bytes, qint64 nowUs)
{
    if (bytes.isEmpty())
        return;
    m_bytesSentToHost += quint64(bytes.size());
    if (m_onWire.isEmpty()) {
        // An idle line starts transmitting now; no credit from the idle time.
        m_lastPumpUs = nowUs;
        m_byteCredit = 0;
    }
    m_onWire.append(bytes);
    // Unpaced, bytes skip the wire and reach the host queue at once.
    if (!m_paced) {
        m_toHost.append(m_onWire);
        m_onWire.clear();
    }
}

// Called at every host poll, so the simulation advances by polling rather than by its own thread.
void VirtualInstrument::pumpLocked()
{
    reenumerateIfDueLocked();
    const qint64 now = m_clock->nowUs();
    while (!m_scheduled.isEmpty() && m_scheduled.first().first <= now) {
        const auto entry = m_scheduled.takeFirst();
        putOnWire(entry.second, entry.first);
    }
    if (m_engine)
        m_engine->advance(*m_wire);
    if (m_onWire.isEmpty())
        return;
    if (!m_paced) {
        m_toHost.append(m_onWire);
        m_onWire.clear();
        return;
    }
    if (now > m_lastPumpUs) {
        // Credit grows with clock time: 1000 us gives 45.454 bytes. 45 bytes are moved and the
        // fraction carries over to the next pump.
        m_byteCredit += double(now - m_lastPumpUs) * chip::LinkByteRate / 1e6;
        m_lastPumpUs = now;
    }
    const bool handshake = usesHandshakeLocked();
    // Clearing the credit means no burst after RTS comes back: sending resumes at line rate from
    // that pump on.
    if (handshake && !m_settings.rts) {
        // Not clear to send: the instrument holds its output and the line stays idle.
        m_byteCredit = 0;
        return;
    }
    int n = qMin(m_onWire.size(), int(m_byteCredit));
    int kept = n;
    // Only an OnRequest host with the port open here reads from the small chip buffer; otherwise
    // every byte goes straight into the host queue.
    const bool chipBufferOnly =
        m_openState == OpenState::OpenHere && m_hostReading == HostReading::OnRequest;
    if (chipBufferOnly) {
        const int room = qMax(0, m_chipBufferSize - m_toHost.size());
        // With this flow-control value, bytes that do not fit stay on the wire, and capping the
        // credit at n keeps it from building up while the line is held off.
        if (handshake && m_settings.flowControl == 0x0100) {
            // The chip drops RTS while its buffer is full, and the instrument waits.
            n = kept = qMin(n, room);
            if (n < int(m_byteCredit))
                m_byteCredit = n;
        } else {
            // The wire still loses all n bytes, but only room of them are kept. With room 10 and n
            // 45, 10 are queued and 35 are counted as dropped.
            kept = qMin(n, room);
            m_chipStatistics.dropped += quint64(n - kept);
        }
    }
    if (n > 0) {
        m_toHost.append(m_onWire.constData(), kept);
        m_onWire.remove(0, n);
        m_byteCredit -= n;
    }
    // An idle line keeps no leftover credit; putOnWire also resets it when transmission starts
    // again.
    if (m_onWire.isEmpty())
        m_byteCredit = 0;
}

} // namespace sim
