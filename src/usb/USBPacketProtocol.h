#pragma once

#include "usb/USBIProtocol.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QThread>
#include <QVector>

#include <atomic>
#include <mutex>

class USBDevice;
class USBICommRequest;

// The framed link of normal operation. Requests go out as packets carrying an id; the instrument
// answers with a packet of the same id and, in between, streams data as packets of a stream id.
// One worker thread sends queued requests, reads the byte stream, reassembles packets and routes
// them: stream packets to the receiver of their id, replies to the request waiting for them.
//
// Frame (little-endian): sync 0x05, uint32 id, uint8 code, uint16 payload size, payload.
class USBPacketProtocol : public QThread, public USBIProtocol
{
    Q_OBJECT

public:
    static constexpr quint8 Sync = 0x05;
    static constexpr int HeaderSize = 8;
    static constexpr int ReplyTimeoutMs = 4000;
    static constexpr int StreamPollMs = 5;
    static constexpr int ReplyPollMs = 2;

    USBPacketProtocol();
    ~USBPacketProtocol() override;

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override;
    void postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver) override;
    // With null, returns only once the worker has ended and has let go of the device.
    void setDevice(std::shared_ptr<USBDevice> device) override;
    void clearRequests() override;

    void setErrorReceiver(QObject* receiver);
    void registerStreamReceiver(int streamId, QObject* receiver);
    void unregisterStreamReceiver(int streamId);

    // Reads and routes what the attached device has received so far, as one poll of the worker
    // does; a corrupted stream or a device failure comes back as the result.
    USBResult pollStream();

    // The frame that carries request (for tests and tools that speak the link by hand).
    static QByteArray frame(quint32 id, quint8 code, const QByteArray& data);

protected:
    void run() override;

private:
    struct ReceivedPacket {
        quint8 sync = 0;
        quint32 id = 0;
        quint8 code = 0;
        int packetDataSize = 0;
        QByteArray data;
    };
    struct QueuedRequest {
        int id = 0;
        std::shared_ptr<USBICommRequest> request;
        QPointer<QObject> receiver;
    };

    // Reads what the device has, assembles packets and routes them. Throws USBResult on a device
    // failure or a corrupted stream, after forgetting the partial packet and every pending reply.
    void readStream(USBDevice& device);
    void readStreamLocked(USBDevice& device);
    void route(const ReceivedPacket& packet);
    void resetAssembly();
    bool detaching() const { return m_detaching.load(); }
    void ensureWorker();

    std::mutex m_mutex;
    std::shared_ptr<USBDevice> m_device; // the worker's
    std::shared_ptr<USBDevice> m_newDevice;
    QMap<int, QPointer<QObject>> m_streamReceivers;
    QPointer<QObject> m_errorReceiver;
    QVector<QueuedRequest> m_queue; // new ones at the front, the worker takes from the back
    QMap<int, std::shared_ptr<USBICommRequest>> m_pending;
    QMap<int, ReceivedPacket> m_replies;
    bool m_workerEnding = false;

    // Only one of the worker and a synchronous sendRequest reads the stream at a time; the
    // assembly buffers below belong to whoever holds it. Never held together with m_mutex across
    // device I/O.
    std::mutex m_readMutex;
    std::mutex m_writeMutex;
    QByteArray m_currentPacketHeaderData;
    ReceivedPacket m_currentPacket;

    std::atomic<bool> m_detaching{false};
};
