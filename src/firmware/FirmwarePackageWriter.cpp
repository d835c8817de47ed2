#include "firmware/FirmwarePackageWriter.h"

#include "firmware/BootloaderCrypto.h"

#include <QDataStream>
#include <QIODevice>

QByteArray makeFirmwarePackage(int major, int minor, const QDate& date, const QByteArray& hexText)
{
    QByteArray plainText;
    {
        QDataStream stream(&plainText, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_15);
        stream << qint32(major) << qint32(minor) << date << hexText;
    }
    const quint16 checksum = qChecksum(plainText.constData(), uint(plainText.size()));

    // The same modes the reader sets before decrypting.
    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    crypto.setCompressionMode(BootloaderCrypto::CompressionAlways);
    crypto.setIntegrityProtectionMode(BootloaderCrypto::ProtectionChecksum);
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
