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

void USBPacketProtocol::configureDevice(USBDevice& device)
{
    device.setStreamTimeouts();
}

void USBPacketProtocol::detached()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.clear();
        m_replies.clear();
    }
    std::lock_guard<std::mutex> readLock(m_readMutex);
    resetAssembly();
}

void USBPacketProtocol::setErrorReceiver(QObject* receiver)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_errorReceiver = receiver;
}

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

void USBPacketProtocol::poll(USBDevice& device)
{
    try {
        readStream(device);
    } catch (const USBResult& result) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_errorReceiver && !detaching())
            QCoreApplication::postEvent(m_errorReceiver, new USBPacketErrorEvent(0, result));
    }
}

USBResult USBPacketProtocol::sendRequest(std::shared_ptr<USBICommRequest> request)
{
    const std::shared_ptr<USBDevice> device = attachedDevice();
    if (!request || !device)
        return failure("Invalid communication handle.");

    const int id = request->id();
    try {
        if (request->isRaw()) {
            std::unique_lock<std::mutex> writeLock(m_writeMutex);
            device->writeByte(char(request->command()));
            device->write(request->data());
            return USBResult();
        }

        const QByteArray data = request->data();
        if (data.size() > 0xFFFF)
            return failure("Unexpected packet length.");
        {
            std::unique_lock<std::mutex> writeLock(m_writeMutex);
            device->write(frame(quint32(id), request->command(), data));
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_pending.insert(id, request);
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
                const USBResult checked = request->checkReply(reply.code);
                if (!checked.isSuccess())
                    return checked;
                if (reply.data.size() != request->getExpectedReturnDataCount())
                    return failure("Unexpected packet length.");
                request->setReceivedData(reply.data);
                return USBResult();
            }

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
    try {
        readStream(*device);
    } catch (const USBResult& result) {
        return result;
    }
    return USBResult();
}

void USBPacketProtocol::readStream(USBDevice& device)
{
    std::unique_lock<std::mutex> readLock(m_readMutex);
    try {
        readStreamLocked(device);
    } catch (const USBResult&) {
        resetAssembly();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.clear();
        m_replies.clear();
        throw;
    }
}

void USBPacketProtocol::readStreamLocked(USBDevice& device)
{
    int avail = device.bytesAvailable();
    for (;;) {
        if (m_currentPacketHeaderData.isEmpty()) {
            if (avail < 1)
                return;
            m_currentPacketHeaderData.append(device.read(1));
            avail -= 1;
            Q_ASSERT_X(m_currentPacketHeaderData.count() == 1, "src\\USBPacketProtocol, line 257",
                       "m_currentPacketHeaderData.count() == 1");
            m_currentPacket.sync = quint8(m_currentPacketHeaderData.at(0));
            if (m_currentPacket.sync != Sync) {
                // The bad byte is consumed; the next call looks for a frame at the byte after it.
                m_currentPacketHeaderData.clear();
                throw failure("Communication stream is corrupted.");
            }
        }
        if (m_currentPacketHeaderData.size() == 1) {
            if (avail < HeaderSize - 1)
                return;
            m_currentPacketHeaderData.append(device.read(HeaderSize - 1));
            avail -= HeaderSize - 1;
            Q_ASSERT_X(m_currentPacketHeaderData.count() == HeaderSize,
                       "src\\USBPacketProtocol, line 276",
                       "m_currentPacketHeaderData.count() == 8");
            const char* header = m_currentPacketHeaderData.constData();
            m_currentPacket.id = qFromLittleEndian<quint32>(header + 1);
            m_currentPacket.code = quint8(header[5]);
            m_currentPacket.packetDataSize = qFromLittleEndian<quint16>(header + 6);
        }
        if (m_currentPacketHeaderData.size() == HeaderSize) {
            Q_ASSERT_X(m_currentPacket.data.count() == 0, "src\\USBPacketProtocol, line 285",
                       "m_currentPacket.data.count() == 0");
            if (avail < m_currentPacket.packetDataSize)
                return;
            m_currentPacket.data = device.read(m_currentPacket.packetDataSize);
            avail -= m_currentPacket.packetDataSize;
            Q_ASSERT_X(m_currentPacket.data.count() == m_currentPacket.packetDataSize,
                       "src\\USBPacketProtocol, line 295",
                       "m_currentPacket.data.count() == m_currentPacket.packetDataSize");
            route(m_currentPacket);
            resetAssembly();
        }
    }
}

void USBPacketProtocol::route(const ReceivedPacket& packet)
{
    const int id = int(packet.id);
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto receiver = m_streamReceivers.constFind(id);
    if (receiver != m_streamReceivers.cend()) {
        if (*receiver)
            QCoreApplication::postEvent(*receiver, new USBPacketStreamEvent(id, packet.data));
        return;
    }
    if (m_pending.contains(id))
        m_replies.insert(id, packet);
}

void USBPacketProtocol::resetAssembly()
{
    m_currentPacketHeaderData.clear();
    m_currentPacket = ReceivedPacket();
}
