/*
 * Implements the framed packet link on top of the shared worker. Requests are framed with their id
 * and written under m_writeMutex, and replies and stream packets are read by whichever thread
 * holds m_readMutex: the worker's poll, or a synchronous sendRequest waiting for its reply.
 * Reassembly keeps its state in m_currentPacketHeaderData and m_currentPacket between calls, so
 * one packet may arrive over several reads. route hands stream packets to deliver and files
 * replies in m_replies under m_mutex, where the waiting sendRequest finds them by id. After an
 * attach the reader resynchronises through m_inbox, which take drains before it reads the device
 * again.
 */
#include "usb/USBPacketProtocol.h"

#include "usb/USBDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBPacketErrorEvent.h"
#include "usb/USBPacketStreamEvent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>

namespace {

USBResult failure(const char* message)
{
    return USBResult(QString::fromLatin1(message), USBResult::Failure);
}

} // namespace

USBPacketProtocol::USBPacketProtocol()
    : USBProtocolWorker(StreamPollMs)
{
}

USBPacketProtocol::~USBPacketProtocol()
{
    stopWorker();
}

// Lays out the 8-byte header and then the payload. For example, id 7, code 2 and 3 data bytes give
// 05 07 00 00 00 02 03 00 followed by the 3 bytes, 11 in all. The size field holds 16 bits, and
// sendRequest checks the data against 0xFFFF before framing.
QByteArray USBPacketProtocol::frame(quint32 id, quint8 code, const QByteArray& data)
{
    QByteArray bytes(HeaderSize, Qt::Uninitialized);
    bytes[0] = char(Sync);
    qToLittleEndian<quint32>(id, bytes.data() + 1);
    bytes[5] = char(code);
    qToLittleEndian<quint16>(quint16(data.size()), bytes.data() + 6);
    bytes.append(data);
    return bytes;
}

// Under m_readMutex, so a reader in progress never sees its buffers cleared under it. A new link
// may open mid-frame, so reading starts with resynchronisation.
void USBPacketProtocol::configureDevice(USBDevice& device)
{
    device.setStreamTimeouts();
    std::lock_guard<std::mutex> readLock(m_readMutex);
    resetAssembly();
    m_inbox.clear();
    m_inboxRead = 0;
    m_resyncing = true;
}

// m_mutex is released before m_readMutex is taken. m_generation is bumped after the maps are
// cleared, so envelopes still queued from the old link resolve to no receiver.
void USBPacketProtocol::detached()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.clear();
        m_replies.clear();
    }
    ++m_generation;
    std::lock_guard<std::mutex> readLock(m_readMutex);
    resetAssembly();
    m_inbox.clear();
    m_inboxRead = 0;
}

void USBPacketProtocol::setErrorReceiver(QObject* receiver)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_errorReceiver = receiver;
}

// The receiver is held as a QPointer, so one destroyed without unregistering resolves to null, and
// its packets are dropped.
void USBPacketProtocol::registerStreamReceiver(int streamId, QObject* receiver)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_streamReceivers.insert(streamId, QPointer<QObject>(receiver));
}

void USBPacketProtocol::unregisterStreamReceiver(int streamId)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_streamReceivers.remove(streamId);
}

// Runs on the protocol's thread when an envelope arrives. A generation that no longer matches
// means the packet came from an earlier attachment, and null drops it.
QObject* USBPacketProtocol::streamReceiver(int streamId, int generation)
{
    if (generation != m_generation.load())
        return nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_streamReceivers.value(streamId).data();
}

QObject* USBPacketProtocol::errorReceiver(int generation)
{
    if (generation != m_generation.load())
        return nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_errorReceiver.data();
}

// A failure while detaching is not reported, since it belongs to the link being let go. Error
// events carry stream id 0.
void USBPacketProtocol::poll(USBDevice& device)
{
    const USBResult result = readStreamResult(device);
    if (!result.isSuccess() && !detaching()) {
        const int generation = m_generation.load();
        deliver([this, generation] { return errorReceiver(generation); },
                new USBPacketErrorEvent(0, result));
    }
}

// Raw requests go out as they are, with no frame and no reply. Other requests are put in m_pending
// and framed. The caller then reads the stream itself every ReplyPollMs until route has filed a
// reply under the id, ReplyTimeoutMs passes, or a detach starts. Every exit except a routed reply
// removes the id from both maps, so a reply that arrives later finds no pending request and is
// dropped.
USBResult USBPacketProtocol::sendRequest(std::shared_ptr<USBICommRequest> request)
{
    const std::shared_ptr<USBDevice> device = attachedDevice();
    if (!request || !device)
        return failure("Invalid communication handle.");

    const int id = request->id();
    try {
        if (request->isRaw()) {
            // Keeps the command byte and its data together against a frame written from another
            // thread.
            std::unique_lock<std::mutex> writeLock(m_writeMutex);
            device->writeByte(char(request->command()));
            device->write(request->data());
            return USBResult();
        }

        const QByteArray data = request->data();
        // Checked before the id goes pending, so an oversized request leaves nothing behind.
        if (data.size() > 0xFFFF)
            return failure("Unexpected packet length.");
        // Pending before the frame goes out: the reply may be routed by another reader (the
        // worker, a synchronous request) before write() even returns.
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_pending.insert(id, request);
        }
        {
            std::unique_lock<std::mutex> writeLock(m_writeMutex);
            device->write(frame(quint32(id), request->command(), data));
        }
        QElapsedTimer timer;
        timer.start();

        for (;;) {
            ReceivedPacket reply;
            bool replied = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const auto it = m_replies.find(id);
                if (it != m_replies.end()) {
                    reply = *it;
                    m_replies.erase(it);
                    m_pending.remove(id);
                    replied = true;
                }
            }
            if (replied) {
                // The reply's code is judged first. A successful code must also bring exactly the
                // expected number of bytes.
                const USBResult checked = request->checkReply(reply.code);
                if (!checked.isSuccess())
                    return checked;
                if (reply.data.size() != request->getExpectedReturnDataCount())
                    return failure("Unexpected packet length.");
                request->setReceivedData(reply.data);
                return USBResult();
            }

            // The caller reads here instead of only waiting for the worker, so the request
            // completes even when no worker runs. A device failure or a corrupted stream is thrown
            // into the catch below.
            readStream(*device);

            if (timer.elapsed() > ReplyTimeoutMs || detaching()) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_pending.remove(id);
                m_replies.remove(id);
                return failure("Communication timed out");
            }
            msleep(ReplyPollMs);
        }
    } catch (const USBResult& result) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.remove(id);
        m_replies.remove(id);
        return result;
    }
}

USBResult USBPacketProtocol::pollStream()
{
    const std::shared_ptr<USBDevice> device = attachedDevice();
    if (!device)
        return failure("Invalid communication handle.");
    // Takes m_readMutex, so it never interleaves with the worker's poll or a waiting request.
    return readStreamResult(*device);
}

void USBPacketProtocol::readStream(USBDevice& device)
{
    const USBResult result = readStreamResult(device);
    if (!result.isSuccess())
        throw result;
}

USBResult USBPacketProtocol::readStreamResult(USBDevice& device)
{
    // The lock order is m_readMutex, then m_mutex, as in resynchronise and route.
    std::unique_lock<std::mutex> readLock(m_readMutex);
    USBResult result;
    try {
        result = readStreamLocked(device);
    } catch (const USBResult& failed) {
        result = failed;
    }
    // Any failure also empties m_pending and m_replies. A request still waiting then finds no
    // reply under its id and ends at its timeout.
    if (!result.isSuccess()) {
        resetAssembly();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.clear();
        m_replies.clear();
    }
    return result;
}

// The caller must already know the bytes are there. For example, with 10 bytes in m_inbox and 6
// already parsed, take(device, 8) returns the 4 left there, clears the inbox and reads the other 4
// from the device.
QByteArray USBPacketProtocol::take(USBDevice& device, int count)
{
    const int buffered = m_inbox.size() - m_inboxRead;
    if (buffered <= 0)
        return device.read(count);
    // Taken from the front by moving a mark, not the bytes: a long inbox read a byte at a time
    // would otherwise be moved once for every byte.
    const int fromInbox = qMin(count, buffered);
    QByteArray bytes = m_inbox.mid(m_inboxRead, fromInbox);
    m_inboxRead += fromInbox;
    if (m_inboxRead == m_inbox.size()) {
        m_inbox.clear();
        m_inboxRead = 0;
    }
    if (bytes.size() < count)
        bytes.append(device.read(count - bytes.size()));
    return bytes;
}

// The parsed front is dropped first, so offsets start at 0. For example, with inbox 00 05 [id 9,
// size 2] xx xx 05 and id 9 not pending, at is 1 and next is 1 + 8 + 2 = 11, which holds 05. The
// first byte is dropped, and reading starts at the frame. When the bytes run out before a
// decision, what was skipped is still removed, and the rest waits for the next call.
bool USBPacketProtocol::resynchronise()
{
    m_inbox.remove(0, m_inboxRead);
    m_inboxRead = 0;
    int at = 0;
    bool found = false;
    while (at < m_inbox.size()) {
        if (quint8(m_inbox.at(at)) != Sync) {
            ++at;
            continue;
        }
        if (m_inbox.size() - at < HeaderSize)
            break; // wait for the rest of the header
        const char* header = m_inbox.constData() + at;
        const int id = int(qFromLittleEndian<quint32>(header + 1));
        const int size = qFromLittleEndian<quint16>(header + 6);
        bool pending = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            pending = m_pending.contains(id);
        }
        if (pending) {
            found = true;
            break;
        }
        // A large size field is too weak a sign to justify waiting for that many bytes.
        if (size <= MaxResyncPayload) {
            const int next = at + HeaderSize + size;
            if (next >= m_inbox.size())
                break; // wait: the byte after the frame decides
            if (quint8(m_inbox.at(next)) == Sync) {
                found = true;
                break;
            }
        }
        ++at; // a 0x05 inside a payload
    }
    m_inbox.remove(0, at);
    if (found)
        m_resyncing = false;
    return found;
}

// avail counts the unparsed inbox bytes plus the device's, and take serves them in that order. The
// header is taken in two steps, the sync byte alone and then the other seven, so a bad sync fails
// at once. Each step returns to wait while avail is short, and the partial state carries over to
// the next call.
USBResult USBPacketProtocol::readStreamLocked(USBDevice& device)
{
    int avail = device.bytesAvailable();
    if (m_resyncing) {
        if (avail > 0)
            m_inbox.append(device.read(avail));
        // Everything the device had is now in m_inbox, so from here avail counts only the inbox.
        avail = 0;
        if (!resynchronise())
            return USBResult();
    }
    avail += m_inbox.size() - m_inboxRead;
    for (;;) {
        if (m_currentPacketHeaderData.isEmpty()) {
            if (avail < 1)
                return USBResult();
            m_currentPacketHeaderData.append(take(device, 1));
            avail -= 1;
            Q_ASSERT_X(m_currentPacketHeaderData.count() == 1, "src\\USBPacketProtocol, line 257",
                       "m_currentPacketHeaderData.count() == 1");
            m_currentPacket.sync = quint8(m_currentPacketHeaderData.at(0));
            if (m_currentPacket.sync != Sync) {
                // The bad byte is consumed; the next call looks for a frame at the byte after it.
                m_currentPacketHeaderData.clear();
                return failure("Communication stream is corrupted.");
            }
        }
        if (m_currentPacketHeaderData.size() == 1) {
            if (avail < HeaderSize - 1)
                return USBResult();
            m_currentPacketHeaderData.append(take(device, HeaderSize - 1));
            avail -= HeaderSize - 1;
            Q_ASSERT_X(m_currentPacketHeaderData.count() == HeaderSize,
                       "src\\USBPacketProtocol, line 276",
                       "m_currentPacketHeaderData.count() == 8");
            const char* header = m_currentPacketHeaderData.constData();
            m_currentPacket.id = qFromLittleEndian<quint32>(header + 1);
            m_currentPacket.code = quint8(header[5]);
            m_currentPacket.packetDataSize = qFromLittleEndian<quint16>(header + 6);
        }
        // A packet is routed only once its whole payload has been taken.
        if (m_currentPacketHeaderData.size() == HeaderSize) {
            Q_ASSERT_X(m_currentPacket.data.count() == 0, "src\\USBPacketProtocol, line 285",
                       "m_currentPacket.data.count() == 0");
            if (avail < m_currentPacket.packetDataSize)
                return USBResult();
            m_currentPacket.data = take(device, m_currentPacket.packetDataSize);
            avail -= m_currentPacket.packetDataSize;
            Q_ASSERT_X(m_currentPacket.data.count() == m_currentPacket.packetDataSize,
                       "src\\USBPacketProtocol, line 295",
                       "m_currentPacket.data.count() == m_currentPacket.packetDataSize");
            const bool reply = route(m_currentPacket);
            resetAssembly();
            // A reply ends this read, so that its request's result is handed on before any
            // stream packet that followed it on the link.
            if (reply)
                return USBResult();
        }
    }
}

// Stream ids are checked first, so an id registered as a stream never completes a request with the
// same id. A packet matching neither a stream receiver nor a pending request is dropped.
bool USBPacketProtocol::route(const ReceivedPacket& packet)
{
    const int id = int(packet.id);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_streamReceivers.contains(id)) {
        // The receiver is looked up again, and only, on its own thread (see deliver).
        const int generation = m_generation.load();
        deliver([this, id, generation] { return streamReceiver(id, generation); },
                new USBPacketStreamEvent(id, packet.data));
        return false;
    }
    if (m_pending.contains(id)) {
        m_replies.insert(id, packet);
        return true;
    }
    return false;
}

// With the header bytes empty, the next read expects a sync byte again.
void USBPacketProtocol::resetAssembly()
{
    m_currentPacketHeaderData.clear();
    m_currentPacket = ReceivedPacket();
}
