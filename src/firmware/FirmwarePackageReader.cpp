/*
 * Decodes a firmware package in two layers. The outer layer is a 16-bit checksum and a qCompress
 * payload. The inner plain text, once decrypted with the built-in key, holds the version, the date
 * and the image text. StreamCursor reads both layers in place of QDataStream, so each length and
 * integer is bounds-checked before use, and every failure turns into the same corrupt result.
 */
#include "firmware/FirmwarePackageReader.h"

#include "firmware/BootloaderCrypto.h"

#include <QString>

namespace {

QString corruptText()
{
    return QStringLiteral("The firmware package file is corrupt.");
}

// Reads Qt's QDataStream encodings (big-endian) from bytes that come from outside: every read
// checks what remains first, so a lying length field never reads past the end or allocates.
class StreamCursor
{
public:
    explicit StreamCursor(const QByteArray& bytes)
        : m_bytes(bytes)
    {
    }

    // Reads size bytes big-endian, so bytes 01 02 with size 2 give 0x0102. When too few bytes
    // remain it returns false without moving the position.
    bool readUInt(int size, quint64* value)
    {
        if (remaining() < size)
            return false;
        quint64 result = 0;
        for (int i = 0; i < size; ++i)
            result = (result << 8) | quint8(m_bytes.at(m_pos + i));
        m_pos += size;
        *value = result;
        return true;
    }

    bool readInt16(qint16* value)
    {
        quint64 raw = 0;
        if (!readUInt(2, &raw))
            return false;
        *value = qint16(quint16(raw));
        return true;
    }

    bool readInt32(qint32* value)
    {
        quint64 raw = 0;
        if (!readUInt(4, &raw))
            return false;
        *value = qint32(quint32(raw));
        return true;
    }

    bool readInt64(qint64* value)
    {
        quint64 raw = 0;
        if (!readUInt(8, &raw))
            return false;
        *value = qint64(raw);
        return true;
    }

    // A serialised QByteArray: a 32-bit length (0xFFFFFFFF for a null array), then the bytes.
    bool readByteArray(QByteArray* value)
    {
        quint64 length = 0;
        if (!readUInt(4, &length))
            return false;
        // The null marker is tested before the length check, because 0xFFFFFFFF would otherwise
        // exceed any remaining size and be rejected.
        if (length == 0xFFFFFFFFu) {
            *value = QByteArray();
            return true;
        }
        // The comparison is done in 64 bits, so a length above INT_MAX cannot turn negative before
        // the test.
        if (length > quint64(remaining()))
            return false;
        *value = m_bytes.mid(m_pos, int(length));
        m_pos += int(length);
        return true;
    }

    // Qt 5 encoding of a QDate: its Julian day number as a 64-bit integer.
    bool readDate(QDate* value)
    {
        qint64 julianDay = 0;
        if (!readInt64(&julianDay))
            return false;
        *value = QDate::fromJulianDay(julianDay);
        return true;
    }

private:
    int remaining() const { return m_bytes.size() - m_pos; }

    // Holds a reference, so the cursor must not outlive the array it reads.
    const QByteArray& m_bytes;
    int m_pos = 0;
};

} // namespace

USBResult readFirmwarePackage(const QByteArray& packageBytes, FirmwarePackage* out)
{
    const USBResult corrupt(corruptText(), USBResult::Failure);

    StreamCursor package(packageBytes);
    qint16 storedChecksum = 0;
    QByteArray payload;
    // The outer layer needs the checksum and a non-null, non-empty payload. The checksum covers
    // the decrypted plain text, so it is only compared after decryption.
    if (!package.readInt16(&storedChecksum) || !package.readByteArray(&payload))
        return corrupt;
    if (payload.isEmpty())
        return corrupt;

    bool uncompressed = false;
    const QByteArray cipherText = BootloaderCrypto::boundedUncompress(
        payload, BootloaderCrypto::MaxUncompressedSize, &uncompressed);
    if (!uncompressed)
        return corrupt;

    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    // Decryption follows the flags in the cipher text. These modes are set to match what the
    // writer uses.
    crypto.setCompressionMode(BootloaderCrypto::CompressionAlways);
    crypto.setIntegrityProtectionMode(BootloaderCrypto::ProtectionChecksum);
    const QByteArray plainText = crypto.decryptToByteArray(cipherText);
    // An empty plain text has the checksum 0 and would otherwise pass as a package of zeros.
    if (plainText.isEmpty())
        return corrupt;
    // The comparison is on unsigned 16 bits, so a stored value read as -1 matches a qChecksum of
    // 0xFFFF.
    if (qChecksum(plainText.constData(), uint(plainText.size())) != quint16(storedChecksum))
        return corrupt;

    StreamCursor plain(plainText);
    FirmwarePackage result;
    qint32 major = 0;
    qint32 minor = 0;
    if (!plain.readInt32(&major) || !plain.readInt32(&minor) ||
        !plain.readDate(&result.firmwareDate) || !plain.readByteArray(&result.imageText))
        return corrupt;
    result.firmwareMajor = major;
    result.firmwareMinor = minor;
    result.checksum = quint16(storedChecksum);

    // *out is assigned only here, after every field has parsed, so a failure never leaves it
    // half-filled.
    if (out)
        *out = result;
    return USBResult();
}

// Bytes after the serialised array are ignored. A null array gives an empty result, which
// readFirmwarePackage then rejects.
QByteArray firmwarePackageFromFileBytes(const QByteArray& fileBytes)
{
    StreamCursor file(fileBytes);
    QByteArray package;
    if (!file.readByteArray(&package))
        return QByteArray();
    return package;
}
