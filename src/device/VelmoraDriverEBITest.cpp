/*
 * Holds the bus-test reply as a result word followed by a fixed 20-byte text field. The
 * constructor cuts or zero-pads the text, so toBytes() always gives the full 24 bytes.
 */
#include "device/VelmoraDriverEBITest.h"

#include "device/VelmoraDriverByteOrder.h"

VelmoraDriverEBITest::VelmoraDriverEBITest(quint32 result, const QByteArray& textBytes)
    : m_result(result)
    , m_textBytes(textBytes.left(TextByteCount))
{
    // A 5-byte text gets 15 zeros appended; a text of 20 bytes or more gets none.
    m_textBytes.append(TextByteCount - m_textBytes.size(), '\0');
}

std::optional<VelmoraDriverEBITest> VelmoraDriverEBITest::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    // After the length check, mid(4) is exactly the 20 text bytes.
    return VelmoraDriverEBITest(VelmoraDriverByteOrder::uint32At(data, 0), data.mid(4));
}

QByteArray VelmoraDriverEBITest::toBytes() const
{
    QByteArray bytes;
    bytes.reserve(ByteCount);
    VelmoraDriverByteOrder::appendUInt32(bytes, m_result);
    bytes.append(m_textBytes);
    return bytes;
}

QString VelmoraDriverEBITest::text() const
{
    // With no zero byte, the whole 20-byte field is the text.
    const int end = m_textBytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? m_textBytes : m_textBytes.left(end));
}
