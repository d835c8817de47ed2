/*
 * Unit tests for BootloaderCrypto's cipher, integrity checks, compression handling and
 * size-bounded decompression. The local encipher helper builds cipher text by hand, so decryption
 * is checked against an independent encoder and not only against the class's own
 * encryptToByteArray. The expected layout is: version byte 3, a flags byte (0x01 compressed, 0x02
 * two-byte big-endian checksum, 0x04 20-byte SHA-1), then an enciphered random byte, the integrity
 * field and the data. Error codes are read through lastError: 0 success, 1 no key, 2 unknown
 * version, 3 integrity failure. The boundedUncompress tests feed forged qCompress headers,
 * truncated streams and a zip bomb.
 */
#include "firmware/BootloaderCrypto.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// The two halves join into the key 0x0807060504030201, whose little-endian bytes 01 02 … 08 are
// the key string the encipher helper uses.
constexpr quint32 KeyLow = 0x04030201u;
constexpr quint32 KeyHigh = 0x08070605u;

// The package cipher, written out independently of BootloaderCrypto: version 3,
// flags, then (random byte, integrity, data) each XOR key byte (p mod 8) XOR the previous
// enciphered byte.
QByteArray encipher(int flags, const QByteArray& body)
{
    const QByteArray key = QByteArray::fromHex("0102030405060708");
    QByteArray out;
    out.append(char(3));
    out.append(char(flags));
    // The chain starts from zero, so the first enciphered byte depends only on the key and the
    // random byte.
    char last = 0;
    for (int p = 0; p < body.size(); ++p) {
        // Example with key bytes 01 02: a random byte 0x5A gives 0x5A ^ 0x01 ^ 0 = 0x5B, then 'f'
        // (0x66) gives 0x66 ^ 0x02 ^ 0x5B = 0x3F.
        const char c = char(body.at(p) ^ key.at(p % 8) ^ last);
        out.append(c);
        last = c;
    }
    return out;
}

// The checksum field is stored high byte first; for example 0x0708 becomes the bytes 07 08.
QByteArray bigEndian16(quint16 value)
{
    QByteArray out;
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
    return out;
}

// Forty copies of a 45-byte sentence, 1800 bytes in all (0x0708), repetitive enough that
// compression shrinks it.
QByteArray sampleText()
{
    QByteArray text;
    for (int i = 0; i < 40; ++i)
        text += "The quick brown fox jumps over the lazy dog. ";
    return text;
}

// Message handler that discards every message; installed where a test expects warnings it does not
// match one by one.
void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

class TestBootloaderCrypto : public QObject
{
    Q_OBJECT

private slots:
    void keyJoinedFromHalves();
    void constructorDefaults();
    void decryptsHandMadeCipherText();
    void warningSourceLocation();
    void noKey();
    void tooShort();
    void versionTwoRejected();
    void roundTrip_data();
    void roundTrip();
    void checksumVariant();
    void hashVariant();
    void integrityFieldTooShort();
    void tamperedByteFailsIntegrity();
    void compressedFlag();
    void wrongKeyFails();
    void hostileCompressedData();
    void boundedUncompress();
};

void TestBootloaderCrypto::keyJoinedFromHalves()
{
    const BootloaderCrypto crypto(KeyLow, KeyHigh);
    QVERIFY(crypto.hasKey());
    // The high half goes into the upper 32 bits of the key.
    QCOMPARE(crypto.key(), Q_UINT64_C(0x0807060504030201));
    QVERIFY(BootloaderCrypto::withPackageKey().hasKey());
    QVERIFY(BootloaderCrypto::withPackageKey().key() != 0);
}

void TestBootloaderCrypto::constructorDefaults()
{
    const BootloaderCrypto crypto(KeyLow, KeyHigh);
    // A fresh object neither forces nor tries compression by default, protects with mode 1 and has
    // no error.
    QCOMPARE(crypto.compressionMode(), 0);
    QCOMPARE(crypto.integrityProtectionMode(), 1);
    QCOMPARE(crypto.lastError(), 0);
}

void TestBootloaderCrypto::decryptsHandMadeCipherText()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    const QByteArray data = "firmware";
    // Flags 0: no compression and no integrity field, so the body after the random byte is the
    // plain text itself.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x00, "\x5A" + data)), data);
    QCOMPARE(crypto.lastError(), 0);

    // With flag 0x02 the reader compares this CRC of the decrypted data with the two bytes
    // following the random byte.
    const quint16 sum = qChecksum(data.constData(), uint(data.size()));
    QCOMPARE(crypto.decryptToByteArray(encipher(0x02, "\x11" + bigEndian16(sum) + data)), data);
    QCOMPARE(crypto.lastError(), 0);

    const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    // With flag 0x04 the field is the 20-byte SHA-1 digest of the data.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x04, "\x22" + hash + data)), data);
    QCOMPARE(crypto.lastError(), 0);

    const QByteArray compressed = qCompress(data);
    // Flag 0x01 alone: the rest is a qCompress stream, whose 4-byte length header the reader uses
    // while unpacking.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x01, "\x33" + compressed)), data);

    // Both integrity bits: the checksum wins, as the reader orders the checks.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x06, "\x44" + bigEndian16(sum) + data)), data);

    // Only a random byte: empty data, no error.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x00, "\x55")), QByteArray());
    QCOMPARE(crypto.lastError(), 0);
}

void TestBootloaderCrypto::warningSourceLocation()
{
    // Static so the captureless lambda can still write them; only a captureless lambda converts to
    // the QtMessageHandler function pointer.
    static QString file;
    static QString function;
    static QString message;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext& context, const QString& text) {
            file = QString::fromUtf8(context.file);
            function = QString::fromUtf8(context.function);
            message = text;
        });
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    // Three bytes with version 2, rejected before any deciphering, which makes the warning fire.
    crypto.decryptToByteArray(QByteArray("\x02\x00\x00", 3));
    qInstallMessageHandler(previous);
    QCOMPARE(message, QStringLiteral("Invalid version or not a cyphertext."));
    // The test expects a fixed file and function name in the log context, not the compiler's path
    // or signature.
    QCOMPARE(file, QStringLiteral("src\\BootloaderCrypto"));
    QCOMPARE(function, QStringLiteral("decryptToByteArray"));
}

void TestBootloaderCrypto::noKey()
{
    BootloaderCrypto crypto;
    QVERIFY(!crypto.hasKey());
    // ignoreMessage fails the test if the warning does not appear, so it also checks that the
    // warning is sent.
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypto
                .decryptToByteArray(encipher(0, "\x01"
                                                "abc"))
                .isEmpty());
    QCOMPARE(crypto.lastError(), int(BootloaderCrypto::ErrorNoKeySet));
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QVERIFY(crypto.encryptToByteArray("abc").isEmpty());
    // 1 is the numeric value of ErrorNoKeySet, so encryption without a key sets the same code as
    // decryption.
    QCOMPARE(crypto.lastError(), 1);
}

void TestBootloaderCrypto::tooShort()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    // Empty, version only, and version plus flags: none has room for the enciphered random byte,
    // so each yields empty output.
    QVERIFY(crypto.decryptToByteArray(QByteArray()).isEmpty());
    QVERIFY(crypto.decryptToByteArray(QByteArray("\x03", 1)).isEmpty());
    QVERIFY(crypto.decryptToByteArray(QByteArray("\x03\x00", 2)).isEmpty());
}

void TestBootloaderCrypto::versionTwoRejected()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    QByteArray cipher = crypto.encryptToByteArray("payload");
    QCOMPARE(crypto.lastError(), 0);
    // Only the version byte changes, so the rejection comes from the version check alone.
    cipher[0] = 2;
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    QVERIFY(crypto.decryptToByteArray(cipher).isEmpty());
    QCOMPARE(crypto.lastError(), int(BootloaderCrypto::ErrorUnknownVersion));
    QCOMPARE(crypto.lastError(), 2);
}

void TestBootloaderCrypto::roundTrip_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("protection");
    QTest::addColumn<QByteArray>("plain");
    const QList<QByteArray> texts = {QByteArray(), QByteArray("x"), sampleText(),
                                     QByteArray::fromHex("00FF00FF8000017F")};
    // Three compression modes times three protection modes times four texts: 36 rows, including
    // the empty text and bytes 00, FF and 80.
    for (int c = 0; c < 3; ++c) {
        for (int p = 0; p < 3; ++p) {
            for (int t = 0; t < texts.size(); ++t)
                QTest::addRow("compression %d protection %d text %d", c, p, t)
                    << c << p << texts[t];
        }
    }
}

void TestBootloaderCrypto::roundTrip()
{
    QFETCH(int, compression);
    QFETCH(int, protection);
    QFETCH(QByteArray, plain);
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    crypto.setCompressionMode(compression);
    crypto.setIntegrityProtectionMode(protection);
    const QByteArray cipher = crypto.encryptToByteArray(plain);
    // Every encrypted package begins with version 3, whatever the modes.
    QCOMPARE(cipher.at(0), char(3));
    const int flags = quint8(cipher.at(1));
    // The checksum and hash flag bits each follow the chosen protection mode; mode ProtectionNone
    // sets neither.
    QCOMPARE(bool(flags & 0x02), protection == BootloaderCrypto::ProtectionChecksum);
    QCOMPARE(bool(flags & 0x04), protection == BootloaderCrypto::ProtectionHash);

    // Decryption ignores the modes.
    BootloaderCrypto other(KeyLow, KeyHigh);
    other.setCompressionMode(BootloaderCrypto::CompressionNever);
    other.setIntegrityProtectionMode(BootloaderCrypto::ProtectionNone);
    // Decryption reads compression and protection from the flags byte, so an object with other
    // modes still recovers the plain text.
    QCOMPARE(other.decryptToByteArray(cipher), plain);
    QCOMPARE(other.lastError(), 0);
}

void TestBootloaderCrypto::checksumVariant()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    crypto.setCompressionMode(BootloaderCrypto::CompressionNever);
    crypto.setIntegrityProtectionMode(BootloaderCrypto::ProtectionChecksum);
    const QByteArray plain = "checksum variant";
    const QByteArray cipher = crypto.encryptToByteArray(plain);
    // Under CompressionNever only the checksum bit is set.
    QCOMPARE(quint8(cipher.at(1)), quint8(0x02));
    // version, flags, random byte, 2 checksum bytes, data
    QCOMPARE(cipher.size(), 2 + 1 + 2 + plain.size());
    QCOMPARE(crypto.decryptToByteArray(cipher), plain);

    // A wrong checksum in a hand-made cipher text.
    const quint16 sum = qChecksum(plain.constData(), uint(plain.size()));
    QVERIFY(
        crypto.decryptToByteArray(encipher(0x02, "\x01" + bigEndian16(sum ^ 1) + plain)).isEmpty());
    QCOMPARE(crypto.lastError(), int(BootloaderCrypto::ErrorIntegrityFailed));
}

void TestBootloaderCrypto::hashVariant()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    crypto.setCompressionMode(BootloaderCrypto::CompressionNever);
    crypto.setIntegrityProtectionMode(BootloaderCrypto::ProtectionHash);
    const QByteArray plain = "hash variant";
    const QByteArray cipher = crypto.encryptToByteArray(plain);
    QCOMPARE(quint8(cipher.at(1)), quint8(0x04));
    // Twelve bytes of text give 2 + 1 + 20 + 12 = 35 bytes.
    QCOMPARE(cipher.size(), 2 + 1 + 20 + plain.size());
    QCOMPARE(crypto.decryptToByteArray(cipher), plain);

    QByteArray hash = QCryptographicHash::hash(plain, QCryptographicHash::Sha1);
    // The last digest byte changes by its top bit, so only the digest comparison can fail.
    hash[19] = char(hash.at(19) ^ 0x80);
    QVERIFY(crypto.decryptToByteArray(encipher(0x04, "\x01" + hash + plain)).isEmpty());
    QCOMPARE(crypto.lastError(), 3);
}

void TestBootloaderCrypto::integrityFieldTooShort()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    // After the random byte only one byte is left, less than the two-byte checksum field, so the
    // reader reports an integrity failure.
    QVERIFY(crypto.decryptToByteArray(encipher(0x02, "\x01\x02")).isEmpty());
    QCOMPARE(crypto.lastError(), 3);
    // Nineteen bytes, one short of a SHA-1 digest.
    QVERIFY(crypto.decryptToByteArray(encipher(0x04, "\x01" + QByteArray(19, 'h'))).isEmpty());
    QCOMPARE(crypto.lastError(), 3);
    // Just long enough: an empty rest whose digest does not match.
    QVERIFY(crypto.decryptToByteArray(encipher(0x04, "\x01" + QByteArray(20, 'h'))).isEmpty());
    QCOMPARE(crypto.lastError(), 3);
    // An empty rest with the empty text's checksum passes.
    const quint16 emptySum = qChecksum("", 0);
    // The empty text's checksum is zero, so the field is two zero bytes and the rest is empty.
    QCOMPARE(crypto.decryptToByteArray(encipher(0x02, "\x01" + bigEndian16(emptySum))),
             QByteArray());
    QCOMPARE(crypto.lastError(), 0);
}

void TestBootloaderCrypto::tamperedByteFailsIntegrity()
{
    for (int protection :
         {int(BootloaderCrypto::ProtectionChecksum), int(BootloaderCrypto::ProtectionHash)}) {
        BootloaderCrypto crypto(KeyLow, KeyHigh);
        crypto.setCompressionMode(BootloaderCrypto::CompressionNever);
        crypto.setIntegrityProtectionMode(protection);
        const QByteArray cipher = crypto.encryptToByteArray(sampleText().left(100));
        // Every enciphered byte, the random one included (it chains into the next).
        for (int i = 2; i < cipher.size(); ++i) {
            QByteArray bad = cipher;
            // 0x10 changes one bit in each affected byte; either check must catch every such
            // change.
            bad[i] = char(bad.at(i) ^ 0x10);
            QVERIFY2(crypto.decryptToByteArray(bad).isEmpty(), qPrintable(QString::number(i)));
            QCOMPARE(crypto.lastError(), 3);
        }
    }
}

void TestBootloaderCrypto::compressedFlag()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    const QByteArray compressible = sampleText();
    // A single byte cannot be made smaller by qCompress, which adds a 4-byte header.
    const QByteArray incompressible = QByteArray::fromHex("8A");

    crypto.setCompressionMode(BootloaderCrypto::CompressionAlways);
    QByteArray cipher = crypto.encryptToByteArray(incompressible);
    // CompressionAlways sets the flag even when compression makes the data larger.
    QCOMPARE(quint8(cipher.at(1)) & 0x01, 0x01);
    QCOMPARE(crypto.decryptToByteArray(cipher), incompressible);

    crypto.setCompressionMode(BootloaderCrypto::CompressionNever);
    cipher = crypto.encryptToByteArray(compressible);
    QCOMPARE(quint8(cipher.at(1)) & 0x01, 0x00);
    // Default protection puts a two-byte checksum in front, so 2 + 1 + 2 + 1800 = 1805 bytes.
    QCOMPARE(cipher.size(), 2 + 1 + 2 + compressible.size());
    QCOMPARE(crypto.decryptToByteArray(cipher), compressible);

    crypto.setCompressionMode(BootloaderCrypto::CompressionAuto);
    cipher = crypto.encryptToByteArray(compressible);
    QCOMPARE(quint8(cipher.at(1)) & 0x01, 0x01);
    // Auto compresses the 1800-byte text because the result is smaller, and keeps the single byte
    // uncompressed.
    QVERIFY(cipher.size() < compressible.size());
    QCOMPARE(crypto.decryptToByteArray(cipher), compressible);
    cipher = crypto.encryptToByteArray(incompressible);
    QCOMPARE(quint8(cipher.at(1)) & 0x01, 0x00);
    QCOMPARE(crypto.decryptToByteArray(cipher), incompressible);

    // The flag alone decides: an uncompressed body marked compressed is not passed through.
    qInstallMessageHandler(silence);
    // The plain sample marked as compressed is read as a qCompress stream, fails to unpack and
    // produces empty output.
    const QByteArray marked = encipher(0x01, "\x01" + compressible);
    QVERIFY(crypto.decryptToByteArray(marked).isEmpty());
    qInstallMessageHandler(nullptr);
}

void TestBootloaderCrypto::wrongKeyFails()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    const QByteArray cipher = crypto.encryptToByteArray(sampleText());
    // XOR 0x100 changes key byte 5 from 06 to 07, so every eighth plain byte comes out one bit off
    // and the integrity check fails.
    BootloaderCrypto other(KeyLow, KeyHigh ^ 0x100);
    QVERIFY(other.decryptToByteArray(cipher).isEmpty());
    QCOMPARE(other.lastError(), 3);
}

void TestBootloaderCrypto::hostileCompressedData()
{
    BootloaderCrypto crypto(KeyLow, KeyHigh);
    // A qUncompress header claiming 4 GiB over a tiny stream: refused without allocating.
    QByteArray body = qCompress("tiny");
    // The first four bytes of a qCompress stream are the big-endian uncompressed length; all FF
    // claims 0xFFFFFFFF bytes.
    body[0] = char(0xFF);
    body[1] = char(0xFF);
    body[2] = char(0xFF);
    body[3] = char(0xFF);
    QVERIFY(crypto.decryptToByteArray(encipher(0x01, "\x01" + body)).isEmpty());
    // Twenty bytes from the start of a valid stream: the header is right but the deflate data
    // stops early.
    QByteArray truncated = qCompress(sampleText()).left(20);
    QVERIFY(crypto.decryptToByteArray(encipher(0x01, "\x01" + truncated)).isEmpty());
}

void TestBootloaderCrypto::boundedUncompress()
{
    bool ok = false;
    const QByteArray text = sampleText();
    // The limit is far above 1800, so the result is the original text and ok is set.
    QCOMPARE(BootloaderCrypto::boundedUncompress(qCompress(text), 1 << 20, &ok), text);
    QVERIFY(ok);
    // A bare 4-byte header claiming zero bytes counts as a valid empty result.
    QCOMPARE(BootloaderCrypto::boundedUncompress(qCompress(QByteArray()), 16, &ok), QByteArray());
    QVERIFY(ok);
    QCOMPARE(BootloaderCrypto::boundedUncompress(QByteArray(4, '\0'), 16, &ok), QByteArray());
    QVERIFY(ok);

    // Claimed size above the limit.
    QVERIFY(BootloaderCrypto::boundedUncompress(qCompress(text), text.size() - 1, &ok).isEmpty());
    QVERIFY(!ok);
    QByteArray huge = qCompress(text);
    // 0x7F in the top byte claims more than 2 GiB, above MaxUncompressedSize.
    huge[0] = char(0x7F);
    QVERIFY(BootloaderCrypto::boundedUncompress(huge, BootloaderCrypto::MaxUncompressedSize, &ok)
                .isEmpty());
    QVERIFY(!ok);

    // Claimed size disagreeing with the stream, both ways.
    QByteArray smaller = qCompress(text);
    // Header 00 00 07 07 claims 1799 bytes against a stream of 1800; the next case claims 1801;
    // each must be an exact match.
    smaller[3] = char(smaller.at(3) - 1);
    QVERIFY(BootloaderCrypto::boundedUncompress(smaller, 1 << 20, &ok).isEmpty());
    QVERIFY(!ok);
    QByteArray larger = qCompress(text);
    larger[3] = char(larger.at(3) + 1);
    QVERIFY(BootloaderCrypto::boundedUncompress(larger, 1 << 20, &ok).isEmpty());
    QVERIFY(!ok);

    // A zip bomb: 16 MiB of zeros claimed as 1 KiB.
    QByteArray bomb = qCompress(QByteArray(16 * 1024 * 1024, '\0'), 9);
    bomb[0] = 0;
    bomb[1] = 0;
    bomb[2] = 4;
    bomb[3] = 0;
    QVERIFY(BootloaderCrypto::boundedUncompress(bomb, 1 << 20, &ok).isEmpty());
    QVERIFY(!ok);

    // Truncated and damaged streams, short input.
    const QByteArray good = qCompress(text);
    // Each prefix fails, including the empty input (n = 0) and the bare header at n = 4.
    for (int n = 0; n < good.size(); ++n) {
        QVERIFY(BootloaderCrypto::boundedUncompress(good.left(n), 1 << 20, &ok).isEmpty());
        QVERIFY(!ok);
    }
    QByteArray damaged = good;
    // The last byte belongs to the zlib Adler-32 trailer, so the stream inflates but fails its
    // check.
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 1);
    QVERIFY(BootloaderCrypto::boundedUncompress(damaged, 1 << 20, &ok).isEmpty());
    QVERIFY(!ok);
    // Claims 0x01010101 bytes, under the limit in no way, with no stream behind it.
    QVERIFY(BootloaderCrypto::boundedUncompress(QByteArray(4, '\x01'), 1 << 20, &ok).isEmpty());
    QVERIFY(!ok);
}

// Runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TestBootloaderCrypto)
#include "test_bootloader_crypto.moc"
