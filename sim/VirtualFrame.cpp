/*
 * Builds and parses application-link frames. encode writes the sync byte, the id as four
 * little-endian bytes, the code, a little-endian 16-bit length and the payload. scan reads one
 * frame from the head of a buffer and tells the caller whether it got a whole frame, must wait for
 * more bytes, or is not at a sync byte.
 */
#include "sim/VirtualFrame.h"

namespace sim {

VirtualFrame::VirtualFrame(quint32 id, quint8 code, const QByteArray& payload)
    : m_id(id)
    , m_code(code)
    , m_payload(payload.left(MaxPayload))
{
}

QByteArray VirtualFrame::encode() const
{
    const int size = m_payload.size();
    QByteArray bytes;
    bytes.reserve(HeaderSize + size);
    bytes.append(Sync);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((m_id >> shift) & 0xFF));
    bytes.append(char(m_code));
    bytes.append(char(size & 0xFF));
    bytes.append(char((size >> 8) & 0xFF));
    bytes.append(m_payload);
    return bytes;
}

VirtualFrame::Scan VirtualFrame::scan(const char* data, int size, VirtualFrame* frame,
                                      int* frameSize)
{
    if (size < 1)
        return Scan::Incomplete;
    // The sync check needs only one byte, so a stray byte is reported at once, even before a full
    // header has arrived.
    if (data[0] != Sync)
        return Scan::NoSync;
    if (size < HeaderSize)
        return Scan::Incomplete;
    // The quint8 cast stops bytes of 0x80 and above from sign-extending when they are shifted into
    // the id and length.
    const auto byte = [data](int at) { return quint32(quint8(data[at])); };
    const int length = int(byte(6) | (byte(7) << 8));
    // With a length of 10 and 15 bytes in hand, only 7 payload bytes are present, so the result is
    // Incomplete. The caller keeps its bytes, and *frame and *frameSize are left untouched.
    if (size - HeaderSize < length)
        return Scan::Incomplete;
    frame->m_id = byte(1) | (byte(2) << 8) | (byte(3) << 16) | (byte(4) << 24);
    frame->m_code = quint8(byte(5));
    frame->m_payload = QByteArray(data + HeaderSize, length);
    *frameSize = HeaderSize + length;
    return Scan::Complete;
}

} // namespace sim
