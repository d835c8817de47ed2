#pragma once

#include <QByteArray>
#include <QtGlobal>

// The cipher of firmware packages: a 64-bit key, a byte-wise XOR chained on the
// enciphered bytes, an optional 16-bit checksum or SHA-1 hash, optional zlib compression.
// The program only decrypts; encryption is here so that the package maker uses the same cipher.
class BootloaderCrypto
{
public:
    // How encryptToByteArray compresses; decryption follows the cipher text's flags instead.
    enum CompressionMode {
        CompressionAuto = 0,   // compress when that makes the data smaller
        CompressionAlways = 1, // always compress
        CompressionNever = 2   // never compress
    };
    // Which integrity field encryptToByteArray adds; decryption follows the cipher text's flags.
    enum IntegrityProtectionMode {
        ProtectionNone = 0,     // none
        ProtectionChecksum = 1, // 16-bit qChecksum (CRC-16 of ISO 3309)
        ProtectionHash = 2      // 20-byte SHA-1 digest
    };
    enum Error {
        ErrorNoError = 0,
        ErrorNoKeySet = 1,
        ErrorUnknownVersion = 2,
        ErrorIntegrityFailed = 3
    };
    // The second byte of the cipher text.
    enum CryptoFlag {
        CryptoFlagNone = 0x00,
        CryptoFlagCompression = 0x01,
        CryptoFlagChecksum = 0x02,
        CryptoFlagHash = 0x04
    };

    static constexpr int Version = 3;
    // Decompression refuses more than this (the claimed size and the actual output), so that a
    // hostile length header cannot make us allocate gigabytes.
    static constexpr int MaxUncompressedSize = 16 * 1024 * 1024;

    // No key: every operation fails with ErrorNoKeySet.
    BootloaderCrypto();
    BootloaderCrypto(quint32 keyLow, quint32 keyHigh);

    // A crypto object holding the program's built-in firmware package key.
    static BootloaderCrypto withPackageKey();

    quint64 key() const { return m_key; }
    bool hasKey() const { return !m_keyParts.isEmpty(); }

    int compressionMode() const { return m_compressionMode; }
    void setCompressionMode(int mode) { m_compressionMode = mode; }
    int integrityProtectionMode() const { return m_protectionMode; }
    void setIntegrityProtectionMode(int mode) { m_protectionMode = mode; }

    // Error of the last encryption or decryption (Error values).
    int lastError() const { return m_lastError; }

    // Cipher text for plainText by the two modes; empty when no key is set.
    QByteArray encryptToByteArray(const QByteArray& plainText);
    // Plain text of cipherText; empty on any failure, the reason in lastError().
    QByteArray decryptToByteArray(const QByteArray& cipherText);

    // qUncompress for data from outside: qCompress framing (a 32-bit big-endian size, then a zlib
    // stream). Fails (empty, *ok false) when the claimed size exceeds maxSize, the stream is
    // damaged or truncated, its output differs from the claimed size, or there are fewer than 4
    // bytes. Never allocates more than the checked claimed size plus one byte.
    static QByteArray boundedUncompress(const QByteArray& data, int maxSize = MaxUncompressedSize,
                                        bool* ok = nullptr);

private:
    void setKey(quint32 keyLow, quint32 keyHigh);

    quint64 m_key = 0;
    QByteArray m_keyParts;
    int m_compressionMode = CompressionAuto;
    int m_protectionMode = ProtectionChecksum;
    int m_lastError = ErrorNoError;
};
