/*
 * Builds firmware packages by running the reader's layers in reverse. The version, date and hex
 * text are serialised and checksummed, then encrypted with the built-in key, compressed, and
 * framed together with the checksum. The file wraps that once more as a byte array. makeHexText
 * and makeSampleImage supply input for building test packages.
 */
#include "firmware/FirmwarePackageWriter.h"

#include "firmware/BootloaderCrypto.h"

#include <QDataStream>
#include <QIODevice>

QByteArray makeFirmwarePackage(int major, int minor, const QDate& date, const QByteArray& hexText)
{
    QByteArray plainText;
    {
        QDataStream stream(&plainText, QIODevice::WriteOnly);
        // With the Qt 5.15 stream format a QDate is written as a 64-bit Julian day, which is the
        // encoding StreamCursor::readDate expects.
        stream.setVersion(QDataStream::Qt_5_15);
        stream << qint32(major) << qint32(minor) << date << hexText;
    }
    const quint16 checksum = qChecksum(plainText.constData(), uint(plainText.size()));

    // The same modes the reader sets before decrypting.
    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    crypto.setCompressionMode(BootloaderCrypto::CompressionAlways);
    crypto.setIntegrityProtectionMode(BootloaderCrypto::ProtectionChecksum);
    // The qCompress framing (a big-endian size, then the zlib stream) is what boundedUncompress
    // reads back.
    const QByteArray payload = qCompress(crypto.encryptToByteArray(plainText), 9);

    QByteArray package;
    QDataStream stream(&package, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_15);
    stream << qint16(checksum) << payload;
    return package;
}

QByteArray makeFirmwarePackageFile(int major, int minor, const QDate& date,
                                   const QByteArray& hexText)
{
    QByteArray file;
    QDataStream stream(&file, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_15);
    stream << makeFirmwarePackage(major, minor, date, hexText);
    return file;
}

QByteArray makeHexText(const QByteArray& bytes)
{
    QByteArray text;
    for (int offset = 0; offset < bytes.size(); offset += 32) {
        const QByteArray chunk = bytes.mid(offset, 32);
        QByteArray record;
        // A record holds the count, a big-endian 16-bit offset, type 0 and the data, then a byte
        // that brings the total to 0 mod 256. For example, a sum of 0x1A5 gives 0x100 - 0xA5 =
        // 0x5B.
        record.append(char(chunk.size()));
        record.append(char((offset >> 8) & 0xFF));
        record.append(char(offset & 0xFF));
        record.append('\0');
        record.append(chunk);
        int sum = 0;
        for (const char c : qAsConst(record))
            sum += quint8(c);
        record.append(char((0x100 - (sum & 0xFF)) & 0xFF));
        text += ':' + record.toHex().toUpper() + "\r\n";
    }
    return text + ":00000001FF\r\n";
}

QByteArray makeSampleImage(int pages, int pageSize, int seed)
{
    QByteArray image(qMax(0, pages) * qMax(0, pageSize), '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 37 + seed * 11 + (i >> 8)) & 0xFF);
    return image;
}
