/*
 * Tests that build firmware packages with makeFirmwarePackage and read them back with
 * readFirmwarePackage, and feed the reader broken or hostile input. The expected layout is a Qt
 * 5.15 QDataStream: a qint16 checksum, then a length-prefixed payload that is a qCompress stream
 * of the BootloaderCrypto cipher text made with the package key. The deciphered plain text is a
 * qint32 major, a qint32 minor, a QDate and the image text, and the checksum is qChecksum over
 * that plain text. The helpers here rebuild packages at any layer so a single step can be made
 * hostile while the steps before it pass. Every rejection must give code 2 with the corrupt-file
 * message and leave the output untouched.
 */
#include "firmware/BootloaderCrypto.h"
#include "firmware/BootloaderHexData.h"
#include "firmware/FirmwarePackageReader.h"
#include "firmware/FirmwarePackageWriter.h"

#include <QDataStream>
#include <QtTest>

#include <functional>

namespace {

// The one message every rejected package must give, whatever step failed.
const QString Corrupt = QStringLiteral("The firmware package file is corrupt.");

// Three hex records: sixteen data bytes at address 0, three more (AA BB CC) at 0x10, and an end
// record.
const QByteArray HexText = ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                           ":03001000AABBCCBC\r\n"
                           ":00000001FF\r\n";

QByteArray serialised(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Fixing the stream version keeps the byte layout, such as QDate as a 64-bit Julian day, the
    // one the reader expects.
    stream.setVersion(QDataStream::Qt_5_15);
    write(stream);
    return bytes;
}

// The package for any plain text, the way the maker builds one, so that the reader's later
// steps can be fed hostile plain text with a valid checksum.
QByteArray packageForPlainText(const QByteArray& plain, int checksumDelta = 0)
{
    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    const QByteArray payload = qCompress(crypto.encryptToByteArray(plain));
    // checksumDelta lets a test make the checksum wrong by a chosen amount while everything else
    // stays valid.
    const quint16 sum = quint16(qChecksum(plain.constData(), uint(plain.size())) + checksumDelta);
    return serialised([&](QDataStream& s) { s << qint16(sum) << payload; });
}

// Wraps any payload bytes, so tests can skip encryption or compression; the default checksum 0 is
// also the empty text's checksum.
QByteArray packageForPayload(const QByteArray& payload, qint16 checksum = 0)
{
    return serialised([&](QDataStream& s) { s << checksum << payload; });
}

void expectCorrupt(const QByteArray& package)
{
    FirmwarePackage out;
    // A marker value: if the reader wrote partial results before failing, this field would change.
    out.firmwareMajor = 77;
    const USBResult result = readFirmwarePackage(package, &out);
    QCOMPARE(result.code(), 2);
    QCOMPARE(result.message(), Corrupt);
    QCOMPARE(out.firmwareMajor, 77);
}

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

class TestFirmwarePackage : public QObject
{
    Q_OBJECT

private slots:
    // Each test runs with warnings discarded, and the default handler is restored after it.
    void init() { qInstallMessageHandler(silence); }
    void cleanup() { qInstallMessageHandler(nullptr); }

    void madePackageReadsBack();
    void layoutFollowsQDataStream();
    void fileBytes();
    void nullOutParameter();
    void largeImage();
    void oneByteChangeRejected();
    void truncatedRejected();
    void emptyOrNullPayload();
    void lengthFieldBeyondData();
    void hugeUncompressHeader();
    void wrongChecksum();
    void emptyPlainText();
    void hostilePlainText();
    void otherKeyRejected();
    void garbage();
};

void TestFirmwarePackage::madePackageReadsBack()
{
    const QDate date(2017, 2, 14);
    const QByteArray package = makeFirmwarePackage(3, 12, date, HexText);
    FirmwarePackage out;
    const USBResult result = readFirmwarePackage(package, &out);
    QVERIFY2(result.isSuccess(), qPrintable(result.message()));
    QCOMPARE(out.firmwareMajor, 3);
    QCOMPARE(out.firmwareMinor, 12);
    QCOMPARE(out.firmwareDate, date);
    QCOMPARE(out.imageText, HexText);

    const QByteArray plain =
        serialised([&](QDataStream& s) { s << qint32(3) << qint32(12) << date << HexText; });
    // The stored checksum must equal qChecksum of the plain text serialised with the same version
    // and field order.
    QCOMPARE(out.checksum, qChecksum(plain.constData(), uint(plain.size())));

    const BootloaderHexData image(out.imageText);
    QVERIFY(image.isValid());
    // Sixteen bytes from the first record plus three from the second.
    QCOMPARE(image.data().size(), 19);
    QCOMPARE(image.data().right(3), QByteArray::fromHex("AABBCC"));
}

void TestFirmwarePackage::layoutFollowsQDataStream()
{
    // Decode a made package with Qt's own readers, step by step as the format lays it out.
    const QDate date(2020, 12, 31);
    // -1 and 65536 show that both version fields are full signed 32-bit values.
    const QByteArray package = makeFirmwarePackage(-1, 65536, date, "abc");
    QDataStream in(package);
    qint16 checksum = 0;
    QByteArray payload;
    in >> checksum >> payload;
    QCOMPARE(in.status(), QDataStream::Ok);
    // Nothing may follow the payload.
    QVERIFY(in.atEnd());

    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    const QByteArray plain = crypto.decryptToByteArray(qUncompress(payload));
    QCOMPARE(crypto.lastError(), 0);
    QCOMPARE(quint16(checksum), qChecksum(plain.constData(), uint(plain.size())));
    QDataStream plainIn(plain);
    qint32 major = 0;
    qint32 minor = 0;
    QDate readDate;
    QByteArray text;
    plainIn >> major >> minor >> readDate >> text;
    QCOMPARE(plainIn.status(), QDataStream::Ok);
    QCOMPARE(major, -1);
    QCOMPARE(minor, 65536);
    QCOMPARE(readDate, date);
    QCOMPARE(text, QByteArray("abc"));
    // The date travels as a 64-bit Julian day.
    QCOMPARE(plain.size(), 4 + 4 + 8 + 4 + 3);

    FirmwarePackage out;
    QVERIFY(readFirmwarePackage(package, &out).isSuccess());
    QCOMPARE(out.firmwareMajor, -1);
    QCOMPARE(out.firmwareMinor, 65536);
}

void TestFirmwarePackage::fileBytes()
{
    const QDate date(2019, 5, 1);
    const QByteArray file = makeFirmwarePackageFile(1, 2, date, HexText);
    QDataStream in(file);
    QByteArray inner;
    in >> inner;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(firmwarePackageFromFileBytes(file), inner);

    FirmwarePackage out;
    QVERIFY(readFirmwarePackage(firmwarePackageFromFileBytes(file), &out).isSuccess());
    QCOMPARE(out.firmwareMajor, 1);
    QCOMPARE(out.firmwareMinor, 2);
    QCOMPARE(out.firmwareDate, date);

    // One byte short: the length prefix claims more than there is, so nothing is returned.
    QVERIFY(firmwarePackageFromFileBytes(file.left(file.size() - 1)).isEmpty());
    // A length prefix claiming about 2 GiB with no data behind it.
    QVERIFY(firmwarePackageFromFileBytes(QByteArray("\x7F\xFF\xFF\xFF", 4)).isEmpty());
    QVERIFY(firmwarePackageFromFileBytes(QByteArray()).isEmpty());
}

void TestFirmwarePackage::nullOutParameter()
{
    QVERIFY(readFirmwarePackage(makeFirmwarePackage(1, 0, QDate(2018, 1, 1), HexText), nullptr)
                .isSuccess());
    // A null output pointer is allowed, both on success and on failure.
    QCOMPARE(readFirmwarePackage(QByteArray(), nullptr).code(), 2);
}

void TestFirmwarePackage::largeImage()
{
    QByteArray hex;
    // 4096 records of 16 bytes cover 0x0000 to 0xFFFF, 65536 bytes in all.
    for (int address = 0; address < 0x10000; address += 16) {
        QByteArray data;
        for (int i = 0; i < 16; ++i)
            data.append(char((address + i) * 7));
        QByteArray record =
            QByteArray::fromHex("10") + char(address >> 8) + char(address & 0xFF) + '\0' + data;
        int sum = 0;
        for (const char c : qAsConst(record))
            sum += quint8(c);
        // The record checksum byte makes the sum of all record bytes zero modulo 256.
        record.append(char(-sum & 0xFF));
        hex += ":" + record.toHex().toUpper() + "\r\n";
    }
    const QByteArray package = makeFirmwarePackage(2, 0, QDate(2021, 7, 7), hex);
    FirmwarePackage out;
    QVERIFY(readFirmwarePackage(package, &out).isSuccess());
    QCOMPARE(out.imageText, hex);
    const BootloaderHexData image(out.imageText);
    QVERIFY(image.isValid());
    // 65536 bytes in pages of 256 give 256 pages.
    QCOMPARE(image.pageCount(256), 256);
}

void TestFirmwarePackage::oneByteChangeRejected()
{
    const QDate date(2017, 2, 14);
    const QByteArray package = makeFirmwarePackage(4, 2, date, HexText);
    QVERIFY(readFirmwarePackage(package, nullptr).isSuccess());
    int rejected = 0;
    int tried = 0;
    for (int i = 0; i < package.size(); ++i) {
        // Three flips per byte: the lowest bit, the top bit and all bits.
        for (char flip : {char(0x01), char(0x80), char(0xFF)}) {
            QByteArray bad = package;
            bad[i] = char(bad.at(i) ^ flip);
            FirmwarePackage out;
            const USBResult result = readFirmwarePackage(bad, &out);
            ++tried;
            if (result.code() == 2) {
                QCOMPARE(result.message(), Corrupt);
                ++rejected;
                continue;
            }
            // Only a bit that carries no meaning may change (the padding after a zlib stored
            // block's 3-bit header): the package must then read exactly as before.
            const QString where = QStringLiteral("byte %1 ^ %2").arg(i).arg(quint8(flip));
            QVERIFY2(result.isSuccess(), qPrintable(where));
            QVERIFY2(out.firmwareMajor == 4 && out.firmwareMinor == 2 && out.firmwareDate == date &&
                         out.imageText == HexText,
                     qPrintable(where));
        }
    }
    // Up to three flips may go unnoticed, and by the check above those must leave the contents
    // unchanged.
    QVERIFY(rejected >= tried - 3);

    // A change inside the encrypted data, the checksum, the length field.
    for (int i : {0, 1, 5, package.size() / 2, package.size() - 1}) {
        QByteArray bad = package;
        bad[i] = char(bad.at(i) ^ 0x01);
        expectCorrupt(bad);
    }
}

void TestFirmwarePackage::truncatedRejected()
{
    const QByteArray package = makeFirmwarePackage(4, 2, QDate(2017, 2, 14), HexText);
    // Every prefix, from empty to one byte short, must be refused.
    for (int n = 0; n < package.size(); ++n)
        expectCorrupt(package.left(n));
}

void TestFirmwarePackage::emptyOrNullPayload()
{
    expectCorrupt(packageForPayload(QByteArray()));
    expectCorrupt(QByteArray::fromHex("0000FFFFFFFF"));   // a null QByteArray
    expectCorrupt(QByteArray::fromHex("00000000000000")); // empty, one byte left over
}

void TestFirmwarePackage::lengthFieldBeyondData()
{
    // Claims 2 GiB, holds a few bytes: refused without reading or allocating past the data.
    expectCorrupt(QByteArray::fromHex("12347FFFFFF0") + qCompress("abc"));
    // FFFFFFFE claims almost 4 GiB, one below the null marker.
    expectCorrupt(QByteArray::fromHex("1234FFFFFFFE") + qCompress("abc"));
    QByteArray package = makeFirmwarePackage(1, 1, QDate(2017, 1, 1), HexText);
    package[5] = char(package.at(5) + 1); // one more byte than there is
    expectCorrupt(package);
}

void TestFirmwarePackage::hugeUncompressHeader()
{
    const QByteArray cipher = BootloaderCrypto::withPackageKey().encryptToByteArray("x");
    // Forged qCompress headers all far beyond the small stream, the smallest just over 16 MiB.
    for (quint32 claimed : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x40000000u, 16u * 1024 * 1024 + 1}) {
        QByteArray payload = qCompress(cipher);
        payload[0] = char(claimed >> 24);
        payload[1] = char(claimed >> 16);
        payload[2] = char(claimed >> 8);
        payload[3] = char(claimed);
        expectCorrupt(packageForPayload(payload));
    }
    // Shorter than a qUncompress header.
    expectCorrupt(packageForPayload(QByteArray("\x00\x00", 2)));
    // A zip bomb: far more than the header claims.
    QByteArray bomb = qCompress(QByteArray(32 * 1024 * 1024, 'A'), 9);
    // The header now claims 256 bytes (00 00 01 00) while the stream inflates to 32 MiB.
    bomb[0] = 0;
    bomb[1] = 0;
    bomb[2] = 1;
    bomb[3] = 0;
    expectCorrupt(packageForPayload(bomb));
}

void TestFirmwarePackage::wrongChecksum()
{
    const QByteArray plain = serialised(
        [](QDataStream& s) { s << qint32(1) << qint32(0) << QDate(2017, 1, 1) << HexText; });
    QVERIFY(readFirmwarePackage(packageForPlainText(plain), nullptr).isSuccess());
    // Adding 0x8000 flips only the checksum's top bit.
    expectCorrupt(packageForPlainText(plain, 1));
    expectCorrupt(packageForPlainText(plain, 0x8000));
}

void TestFirmwarePackage::emptyPlainText()
{
    // An empty plain text has the checksum 0; it must not pass as a package of zeros.
    QCOMPARE(qChecksum("", 0), quint16(0));
    // The payload decrypts to an empty plain text whose checksum matches, yet it must still be
    // refused.
    expectCorrupt(packageForPlainText(QByteArray()));
    // Neither may a payload that does not decrypt (wrong version) with checksum 0.
    QByteArray notCipher("\x02\x00\x00\x00", 4);
    // Version byte 2 makes decryption fail; the zero checksum must not then match the empty
    // output.
    expectCorrupt(packageForPayload(qCompress(notCipher)));
}

void TestFirmwarePackage::hostilePlainText()
{
    const QDate date(2017, 1, 1);
    // Image text length beyond the plain text.
    QByteArray plain = serialised([&](QDataStream& s) { s << qint32(1) << qint32(0) << date; });
    // The major, minor and date fields are complete, but the image length claims about 2 GiB with
    // three bytes behind it.
    expectCorrupt(packageForPlainText(plain + QByteArray::fromHex("7FFFFFF0") + "abc"));
    // Claims four bytes with three present.
    expectCorrupt(packageForPlainText(plain + QByteArray::fromHex("00000004") + "abc"));
    // Cut inside each field.
    const QByteArray full = serialised(
        [&](QDataStream& s) { s << qint32(1) << qint32(0) << date << QByteArray("abc"); });
    // n starts at 1; the empty plain text is tested in emptyPlainText.
    for (int n = 1; n < full.size(); ++n)
        expectCorrupt(packageForPlainText(full.left(n)));
    // A null image text is an empty one.
    FirmwarePackage out;
    // Length FFFFFFFF is QDataStream's null QByteArray marker.
    QVERIFY(readFirmwarePackage(packageForPlainText(plain + QByteArray::fromHex("FFFFFFFF")), &out)
                .isSuccess());
    QVERIFY(out.imageText.isEmpty());
    // An absurd Julian day reads as an invalid date, not a crash.
    const QByteArray oddDate = QByteArray::fromHex("00000001"
                                                   "00000000"
                                                   "7FFFFFFFFFFFFFFF"
                                                   "00000000");
    QVERIFY(readFirmwarePackage(packageForPlainText(oddDate), &out).isSuccess());
    QVERIFY(!out.firmwareDate.isValid());
}

void TestFirmwarePackage::otherKeyRejected()
{
    const QByteArray plain = serialised(
        [](QDataStream& s) { s << qint32(1) << qint32(0) << QDate(2017, 1, 1) << HexText; });
    // A different key with a correct checksum: the cipher fails the reader's integrity check.
    BootloaderCrypto other(0x11111111u, 0x22222222u);
    const QByteArray payload = qCompress(other.encryptToByteArray(plain));
    const quint16 sum = qChecksum(plain.constData(), uint(plain.size()));
    expectCorrupt(packageForPayload(payload, qint16(sum)));
}

void TestFirmwarePackage::garbage()
{
    QByteArray bytes;
    // A linear congruential generator with a fixed seed, so every run feeds the same 200 inputs.
    quint32 state = 12345;
    for (int round = 0; round < 200; ++round) {
        bytes.clear();
        // The size comes from the state before the round's bytes; the first round gives 12345 %
        // 300 = 45 bytes.
        const int size = int(state % 300);
        for (int i = 0; i < size; ++i) {
            state = state * 1103515245u + 12345u;
            bytes.append(char(state >> 16));
        }
        expectCorrupt(bytes);
    }
}

// Runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TestFirmwarePackage)
#include "test_firmware_package.moc"
