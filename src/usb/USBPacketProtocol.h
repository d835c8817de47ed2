#pragma once

#include "usb/USBProtocolWorker.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>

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
//
// A freshly attached link may start in the middle of a frame: the instrument can still be
// streaming from an earlier connection, and the purge at open cuts what was under way. Until the
// first frame boundary is found the reader resynchronises silently: it skips to a sync byte whose
// header names a pending request, or whose frame is followed by another sync byte. After that,
// any byte out of step is a corrupted stream.
class USBPacketProtocol : public USBProtocolWorker
{
    Q_OBJECT

public:
    static constexpr quint8 Sync = 0x05;
    static constexpr int HeaderSize = 8;
    static constexpr int ReplyTimeoutMs = 4000;
    static constexpr int StreamPollMs = 5;
    static constexpr int ReplyPollMs = 2;
    // While resynchronising, a frame longer than this is not taken as a frame start.
    static constexpr int MaxResyncPayload = 4096;

    USBPacketProtocol();
    ~USBPacketProtocol() override;

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override;

    void setErrorReceiver(QObject* receiver);
    void registerStreamReceiver(int streamId, QObject* receiver);
    void unregisterStreamReceiver(int streamId);

    // Reads and routes what the attached device has received so far, as one poll of the worker
    // does; a corrupted stream or a device failure comes back as the result.
    USBResult pollStream();

    // The frame that carries request (for tests and tools that speak the link by hand).
    static QByteArray frame(quint32 id, quint8 code, const QByteArray& data);

protected:
    void configureDevice(USBDevice& device) override;
    // Reads the stream; a failure goes to the error receiver.
    void poll(USBDevice& device) override;
    // Forgets the partial packet and every pending reply.
    void detached() override;

private:
    struct ReceivedPacket {
        quint8 sync = 0;
        quint32 id = 0;
        quint8 code = 0;
        int packetDataSize = 0;
        QByteArray data;
    };
    // Skips to the first frame start in m_inbox; false while more bytes are needed to decide.
    bool resynchronise();
    // count bytes: from m_inbox first, the rest from the device.
    QByteArray take(USBDevice& device, int count);
    // Reads what the device has, assembles packets and routes them. A device failure or a
    // corrupted stream comes back as the result (readStream throws it), after the partial packet
    // and every pending reply are forgotten. A corrupted stream is an answer, not an exception:
    // on a noisy link it comes once for every bad byte.
    USBResult readStreamResult(USBDevice& device);
    void readStream(USBDevice& device);
    // Throws USBResult only when the device fails.
    USBResult readStreamLocked(USBDevice& device);
    // True when the packet was a reply to a pending request.
    bool route(const ReceivedPacket& packet);
    void resetAssembly();
    QObject* streamReceiver(int streamId, int generation);
    QObject* errorReceiver(int generation);

    // Guarded by m_mutex:
    QMap<int, QPointer<QObject>> m_streamReceivers;
    QPointer<QObject> m_errorReceiver;
    QMap<int, std::shared_ptr<USBICommRequest>> m_pending;
    QMap<int, ReceivedPacket> m_replies;

    // Only one of the worker and a synchronous sendRequest reads the stream at a time; the
    // assembly buffers below belong to whoever holds it. Never held together with m_mutex across
    // device I/O.
    std::mutex m_readMutex;
    std::mutex m_writeMutex;
    QByteArray m_currentPacketHeaderData;
    ReceivedPacket m_currentPacket;
    QByteArray m_inbox;  // read from the device, not yet parsed (while and after resynchronising)
    int m_inboxRead = 0; // how much of m_inbox is parsed already
    bool m_resyncing = false;

    // Counts attachments. Stream packets and errors of an earlier attachment still on their way
    // to a receiver are dropped: they belong to a link that no longer exists.
    std::atomic<int> m_generation{0};
};
