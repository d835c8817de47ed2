#pragma once

#include <QByteArray>
#include <QtGlobal>

// Fields of the instrument's blocks: one byte, or little-endian 16 and 32 bits. Readers are only
// called after the caller has checked the block length.
class VelmoraDriverByteOrder
{
public:
    VelmoraDriverByteOrder() = delete;

    static quint8 uint8At(const QByteArray& data, int offset)
    {
        return static_cast<quint8>(data.at(offset));
    }

    static quint16 uint16At(const QByteArray& data, int offset)
    {
        return static_cast<quint16>(uint8At(data, offset) | (uint8At(data, offset + 1) << 8));
    }

    static qint16 int16At(const QByteArray& data, int offset)
    {
        return static_cast<qint16>(uint16At(data, offset));
    }

    static quint32 uint32At(const QByteArray& data, int offset)
    {
        return static_cast<quint32>(uint16At(data, offset)) |
               (static_cast<quint32>(uint16At(data, offset + 2)) << 16);
    }

    // The low 8 bits of value.
    static void appendUInt8(QByteArray& data, int value)
    {
        data.append(static_cast<char>(static_cast<quint8>(value & 0xFF)));
    }

    // The low 16 bits of value, low byte first.
    static void appendUInt16(QByteArray& data, int value)
    {
        appendUInt8(data, value);
        appendUInt8(data, value >> 8);
    }

    static void appendUInt32(QByteArray& data, quint32 value)
    {
        appendUInt16(data, static_cast<int>(value & 0xFFFF));
        appendUInt16(data, static_cast<int>(value >> 16));
    }
};
