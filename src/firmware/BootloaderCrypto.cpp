/*
 * Enciphers and deciphers byte arrays with a 64-bit key split into eight key bytes. Encryption may
 * compress the plaintext, puts a checksum or SHA-1 hash of it and one random byte in front, then
 * XORs each byte with a key byte and the previous enciphered byte; a version byte and a flags byte
 * lead the result. Decryption undoes these steps in reverse, using the flags to know what to strip
 * and check, and records the outcome as the last error. Compressed data is inflated through a
 * decoder bounded by the size it claims.
 */
#include "firmware/BootloaderCrypto.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QMessageLogger>

#include <zlib.h>

#include <cstdlib>

namespace {

// The built-in firmware package key, kept as two halves and joined only at run time.
constexpr quint32 PackageKeyLow = 0x5A17C3E9u;
constexpr quint32 PackageKeyHigh = 0x2D94B07Fu;

void seedRandom()
{
    // Seeds the C random generator with the low 16 bits of the current time in milliseconds, once
    // per object made.
    std::srand(unsigned(QDateTime::currentMSecsSinceEpoch() & 0xFFFF));
}

quint16 checksumOf(const QByteArray& data)
{
    return qChecksum(data.constData(), uint(data.size()));
}

} // namespace

BootloaderCrypto::BootloaderCrypto()
{
    seedRandom();
}

BootloaderCrypto::BootloaderCrypto(quint32 keyLow, quint32 keyHigh)
{
    setKey(keyLow, keyHigh);
    seedRandom();
}

BootloaderCrypto BootloaderCrypto::withPackageKey()
{
    return BootloaderCrypto(PackageKeyLow, PackageKeyHigh);
}

void BootloaderCrypto::setKey(quint32 keyLow, quint32 keyHigh)
{
    m_key = (quint64(keyHigh) << 32) | quint64(keyLow);
    m_keyParts.clear();
    // Key bytes go least significant first: byte i holds bits 8i to 8i+7 of the joined key, so the
    // low half gives key bytes 0 to 3.
    for (int i = 0; i < 8; ++i)
        m_keyParts.append(char((m_key >> (8 * i)) & 0xFF));
}

QByteArray BootloaderCrypto::encryptToByteArray(const QByteArray& plainText)
{
    if (m_keyParts.isEmpty()) {
        QMessageLogger("src\\BootloaderCrypto", __LINE__, "encryptToByteArray")
            .warning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray ba = plainText;
    int flags = CryptoFlagNone;
    if (m_compressionMode == CompressionAlways) {
        ba = qCompress(ba, 9);
        flags |= CryptoFlagCompression;
    } else if (m_compressionMode == CompressionAuto) {
        const QByteArray compressed = qCompress(ba, 9);
        if (compressed.size() < ba.size()) {
            ba = compressed;
            flags |= CryptoFlagCompression;
        }
    }

    QByteArray integrity;
    if (m_protectionMode == ProtectionChecksum) {
        flags |= CryptoFlagChecksum;
        QDataStream stream(&integrity, QIODevice::WriteOnly);
        // QDataStream writes the 16-bit checksum big-endian, the order decryptToByteArray reads it
        // back in.
        stream << checksumOf(ba);
    } else if (m_protectionMode == ProtectionHash) {
        flags |= CryptoFlagHash;
        integrity = QCryptographicHash::hash(ba, QCryptographicHash::Sha1);
    }

    // The body holds the random byte, then the checksum (2 bytes) or hash (20 bytes) if any, then
    // the data. Because of the chaining, a different random byte changes every enciphered byte
    // after it.
    QByteArray body;
    body.reserve(1 + integrity.size() + ba.size());
    body.append(char(std::rand() & 0xFF));
    body.append(integrity);
    body.append(ba);

    // Each byte is chained to the previous enciphered byte.
    char last = 0;
    for (int pos = 0; pos < body.size(); ++pos) {
        // With key bytes k0, k1 the first byte becomes b0^k0 and the second b1^k1^c0, where c0 is
        // the first enciphered byte; the key index wraps every eight bytes.
        body[pos] = char(body.at(pos) ^ m_keyParts.at(pos % 8) ^ last);
        last = body.at(pos);
    }

    QByteArray result;
    result.reserve(2 + body.size());
    result.append(char(Version));
    result.append(char(flags));
    result.append(body);
    m_lastError = ErrorNoError;
    return result;
}

QByteArray BootloaderCrypto::decryptToByteArray(const QByteArray& cipherText)
{
    if (m_keyParts.isEmpty()) {
        QMessageLogger("src\\BootloaderCrypto", __LINE__, "decryptToByteArray")
            .warning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Three bytes is the least that a version byte, a flags byte and the random byte make.
    if (cipherText.size() < 3)
        return QByteArray();
    if (cipherText.at(0) != char(Version)) {
        QMessageLogger("src\\BootloaderCrypto", __LINE__, "decryptToByteArray")
            .warning("Invalid version or not a cyphertext.");
        m_lastError = ErrorUnknownVersion;
        return QByteArray();
    }

    const int flags = quint8(cipherText.at(1));
    QByteArray ba = cipherText.mid(2);

    // The chaining uses the enciphered byte.
    char last = 0;
    // The chain value is the incoming enciphered byte c, the same value the encryptor chained on.
    for (int pos = 0; pos < ba.size(); ++pos) {
        const char c = ba.at(pos);
        ba[pos] = char(c ^ m_keyParts.at(pos % 8) ^ last);
        last = c;
    }
    ba.remove(0, 1); // the random byte

    bool integrityOk = true;
    // The flags decide which integrity field to strip; when both bits are set, only the checksum
    // branch runs.
    if (flags & CryptoFlagChecksum) {
        if (ba.size() < 2) {
            integrityOk = false;
        } else {
            // Read big-endian to match the QDataStream write in encryptToByteArray.
            const quint16 stored = quint16((quint8(ba.at(0)) << 8) | quint8(ba.at(1)));
            ba.remove(0, 2);
            integrityOk = checksumOf(ba) == stored;
        }
    } else if (flags & CryptoFlagHash) {
        // 20 is the length of a SHA-1 digest.
        if (ba.size() < 20) {
            integrityOk = false;
        } else {
            const QByteArray stored = ba.left(20);
            ba.remove(0, 20);
            integrityOk = QCryptographicHash::hash(ba, QCryptographicHash::Sha1) == stored;
        }
    }
    if (!integrityOk) {
        m_lastError = ErrorIntegrityFailed;
        return QByteArray();
    }

    if (flags & CryptoFlagCompression)
        ba = boundedUncompress(ba);

    m_lastError = ErrorNoError;
    return ba;
}

// Reads qCompress's format: a 4-byte big-endian uncompressed size, then a zlib stream. A claimed
// size above maxSize is refused before any buffer is allocated, and output whose length differs
// from the claim is refused too. *ok tells success apart from an empty result.
QByteArray BootloaderCrypto::boundedUncompress(const QByteArray& data, int maxSize, bool* ok)
{
    if (ok)
        *ok = false;
    if (data.size() < 4 || maxSize < 0)
        return QByteArray();
    const quint32 claimed = (quint32(quint8(data.at(0))) << 24) |
                            (quint32(quint8(data.at(1))) << 16) |
                            (quint32(quint8(data.at(2))) << 8) | quint32(quint8(data.at(3)));
    if (claimed > quint32(maxSize))
        return QByteArray();
    if (data.size() == 4) {
        // Four zero bytes are what older qCompress wrote for nothing.
        if (ok)
            *ok = claimed == 0;
        return QByteArray();
    }

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return QByteArray();

    // qCompress writes the exact size; one spare byte tells a stream that holds more than it
    // claims from one that ends exactly there.
    QByteArray out(int(claimed) + 1, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + 4));
    stream.avail_in = uInt(data.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    // A single inflate with Z_FINISH must reach the end of the stream inside the buffer. A claim
    // of 100 gives a 101-byte buffer, and producing 101 bytes or stopping at 99 both fail the
    // check below.
    const int status = inflate(&stream, Z_FINISH);
    const qint64 produced = qint64(out.size()) - qint64(stream.avail_out);
    inflateEnd(&stream);

    if (status != Z_STREAM_END || produced != qint64(claimed))
        return QByteArray();
    // Drops the spare byte.
    out.resize(int(claimed));
    if (ok)
        *ok = true;
    return out;
}
