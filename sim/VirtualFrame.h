#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace sim {

// One packet of the application-mode link, the same in both directions:
// sync 0x05, uint32 id (LE), code byte, uint16 payload length (LE), payload.
// Requests carry the command in the code byte, replies the reply code; stream packets carry 0.
class VirtualFrame
{
public:
    static constexpr char Sync = 0x05;
    static constexpr int HeaderSize = 8;
    static constexpr int MaxPayload = 0xFFFF;

    enum class Scan {
        Complete,   // a whole frame starts the bytes
        Incomplete, // a frame starts the bytes but has not fully arrived
        NoSync      // the first byte is not a sync byte
    };

    VirtualFrame() = default;
    VirtualFrame(quint32 id, quint8 code, const QByteArray& payload);

    quint32 id() const { return m_id; }
    quint8 code() const { return m_code; }
    QByteArray payload() const { return m_payload; }

    // The frame's bytes on the wire. The length field has 16 bits, so a longer payload is cut.
    QByteArray encode() const;

    // Reads the frame at the start of data. On Complete, *frame holds it and *frameSize is the
    // number of bytes it takes on the wire.
    static Scan scan(const char* data, int size, VirtualFrame* frame, int* frameSize);

private:
    quint32 m_id = 0;
    quint8 m_code = 0;
    QByteArray m_payload;
};

} // namespace sim
