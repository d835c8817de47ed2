/*
 * Tests BootloaderHexData, which parses Intel HEX text into one flat image of flash bytes starting
 * at address 0, fills gaps with 0xFF and cuts the image into pages for the bootloader. Helpers
 * build records with correct checksums, so each case damages only what it means to test. Cases
 * cover checksums, line breaks anywhere, letter case, overlapping and out-of-order records,
 * extended addresses held within the 64 KiB flash, row length and parsing errors, paging,
 * comparison with flash contents and the refusal text a writer shows. Error rows count data
 * records only: a damaged end-of-file or address record reports the number of the next data row.
 */
#include "firmware/BootloaderHexData.h"

#include <QtTest>

namespace {

// The value of erased flash bytes, used for gaps and padding.
QByteArray ff(int count)
{
    return QByteArray(count, char(0xFF));
}

// One record of the given type with its checksum.
QByteArray typedRecord(int type, int address, const QByteArray& bytes)
{
    QByteArray record;
    // The count is one byte, so callers keep data to 255 bytes at most.
    record.append(char(bytes.size()));
    record.append(char((address >> 8) & 0xFF));
    record.append(char(address & 0xFF));
    record.append(char(type));
    record.append(bytes);
    int sum = 0;
    for (const char c : qAsConst(record))
        sum += quint8(c);
    record.append(char(-sum & 0xFF));
    // Uppercase hex after a colon, ending the line with a newline.
    return ":" + record.toHex().toUpper() + "\n";
}

// One data record of bytes at address.
QByteArray record(int address, const QByteArray& bytes)
{
    return typedRecord(0, address, bytes);
}

// An extended segment (type 2) or linear (type 4) address record.
QByteArray extended(int type, int value)
{
    // The base is written as two data bytes, high byte first, at address 0.
    return typedRecord(type, 0, QByteArray(1, char(value >> 8)) + char(value & 0xFF));
}

} // namespace

class TestHexData : public QObject
{
    Q_OBJECT

private slots:
    void singleRecordAt0x10();
    void checksums_data();
    void checksums();
    void recordsSplitAcrossLines();
    void lineBreaksAnywhere_data();
    void lineBreaksAnywhere();
    void lowerCaseDigits();
    void emptyText();
    void laterRecordOverwrites();
    void gapFilledWithFF();
    void extendedAddresses_data();
    void extendedAddresses();
    void typeOneRecordDoesNotAdvanceRow();
    void rowLengthErrors_data();
    void rowLengthErrors();
    void parsingErrors_data();
    void parsingErrors();
    void bytesBeforeErrorStay();
    void pagePadding();
    void pageEdges();
    void matches();
    void largestImage();
    void pageLimit();
    void invalidImageRefused();
};

void TestHexData::singleRecordAt0x10()
{
    // Three bytes at 0x10 give a 19-byte image: 16 erased bytes, then the data.
    const BootloaderHexData hex(":03001000010203E7\n");
    QVERIFY(hex.isValid());
    QVERIFY(hex.errorString().isEmpty());
    QCOMPARE(hex.data().size(), 19);
    QCOMPARE(hex.data(), ff(16) + QByteArray::fromHex("010203"));
}

void TestHexData::checksums_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("right") << QByteArray(":03001000010203E7") << QString();
    // The right checksum is E7, so E8 fails.
    QTest::newRow("one off") << QByteArray(":03001000010203E8") << "Checksum error on row 1.";
    // A data byte changed from 02 to 03 with the old checksum: the sum no longer reaches zero.
    QTest::newRow("a data bit flipped")
        << QByteArray(":03001000010303E7") << "Checksum error on row 1.";
    QTest::newRow("not hexadecimal")
        << QByteArray(":03001000010203ZZ") << "Parsing error on row 1.";
    // The second record's correct checksum would be FC, not FF.
    QTest::newRow("second data row")
        << QByteArray(record(0, "\x01") + ":0100010002FF") << "Checksum error on row 2.";
    // Every record is checked: a damaged end-of-file or address record names the next data row.
    QTest::newRow("end of file") << QByteArray(record(0, "\x01") + ":00000001FE")
                                 << "Checksum error on row 2.";
    // The right checksum here is FA; FB fails on the address record, which reports the data row
    // after it.
    QTest::newRow("extended address")
        << QByteArray(":020000040000FB" + record(0, "\x01")) << "Checksum error on row 1.";
}

void TestHexData::checksums()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const BootloaderHexData hex(text);
    QCOMPARE(hex.errorString(), error);
    QCOMPARE(hex.isValid(), error.isEmpty());
    if (error.isEmpty())
        QCOMPARE(hex.data(), ff(16) + QByteArray::fromHex("010203"));
    else
        QVERIFY(!hex.writeRefusal(256).isEmpty());
}

void TestHexData::recordsSplitAcrossLines()
{
    // Records break across CR, LF and CR LF anywhere, and a new colon can follow data on the same
    // line, so records are found by their colon, not by line ends.
    const BootloaderHexData hex(":0300\r\n1000010\n203E7:02\r0000\r\n00AABB99\n:00000001FF\r\n");
    QVERIFY2(hex.isValid(), qPrintable(hex.errorString()));
    // The later record at 0 does not shorten the image: the bytes at 0x10 stay.
    QCOMPARE(hex.data(), QByteArray::fromHex("AABB") + ff(14) + QByteArray::fromHex("010203"));
}

void TestHexData::lineBreaksAnywhere_data()
{
    QTest::addColumn<int>("position");
    const QByteArray text = ":03001000010203E7";
    // Every position from before the colon to after the last digit.
    for (int i = 0; i <= text.size(); ++i)
        QTest::addRow("at %d", i) << i;
}

void TestHexData::lineBreaksAnywhere()
{
    QFETCH(int, position);
    QByteArray text = ":03001000010203E7";
    text.insert(position, "\r\n\n\r");
    const BootloaderHexData hex(text);
    QVERIFY(hex.isValid());
    QCOMPARE(hex.data(), ff(16) + QByteArray::fromHex("010203"));
}

void TestHexData::lowerCaseDigits()
{
    // Lowercase digits parse; address 0x0A puts the two bytes after ten erased ones.
    const BootloaderHexData hex(":02000a00abcd7c");
    QVERIFY(hex.isValid());
    QCOMPARE(hex.data(), ff(10) + QByteArray::fromHex("ABCD"));
}

void TestHexData::emptyText()
{
    // No text, a line break alone, and colons without records all give a valid empty image, whose
    // only refusal is emptiness.
    for (const QByteArray& text : {QByteArray(), QByteArray("\r\n"), QByteArray(":::\n:")}) {
        const BootloaderHexData hex(text);
        QVERIFY(hex.isValid());
        QVERIFY(hex.data().isEmpty());
        QCOMPARE(hex.pageCount(256), 0);
        // A page past the end of the image is all erased bytes, not empty.
        QCOMPARE(hex.page(256, 0), ff(256));
        QVERIFY(hex.matches(QByteArray()));
        QCOMPARE(hex.writeRefusal(256), QStringLiteral("The firmware image is empty."));
    }
}

void TestHexData::laterRecordOverwrites()
{
    const BootloaderHexData hex(record(0, "\x01\x02\x03\x04") + record(1, "\xAA\xBB"));
    QVERIFY(hex.isValid());
    // The second record at address 1 overwrites bytes 1 and 2, so 01 02 03 04 becomes 01 AA BB 04.
    QCOMPARE(hex.data(), QByteArray::fromHex("01AABB04"));
}

void TestHexData::gapFilledWithFF()
{
    const BootloaderHexData hex(record(0, "\x01") + record(5, "\x02") + record(3, "\x03"));
    QVERIFY(hex.isValid());
    // Records at 0, 5, then 3: the image ends after address 5, and the record at 3 fills part of
    // the earlier gap.
    QCOMPARE(hex.data(), QByteArray::fromHex("01FFFF03FF02"));
}

void TestHexData::extendedAddresses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("image");

    const QByteArray data = record(0x10, "\x01\x02\x03");
    const QByteArray plain = ff(16) + QByteArray::fromHex("010203");
    // Toolchains start their output with a zero base.
    QTest::newRow("zero linear address") << extended(4, 0) + data << QString() << plain;
    QTest::newRow("zero segment address") << extended(2, 0) + data << QString() << plain;
    // Start-address records of types 5 and 3 are accepted and place nothing.
    QTest::newRow("start address records")
        << typedRecord(5, 0, "\0\0\x01\x00") + data + typedRecord(3, 0, "\0\0\0\0") +
               typedRecord(1, 0, "")
        << QString() << plain;
    // A segment base moves the data within the flash.
    QTest::newRow("segment 0x0100")
        << extended(2, 0x0100) + data << QString() << ff(0x1010) + QByteArray::fromHex("010203");
    QTest::newRow("segment, then back to zero")
        << extended(2, 0x0001) + record(0, "\xAA") + extended(2, 0) + record(0, "\xBB") << QString()
        << QByteArray::fromHex("BBFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFAA");
    QTest::newRow("last byte of the flash")
        << extended(4, 0) + record(0xFFFF, "\x42") << QString() << ff(0xFFFF) + "\x42";
    // Above the flash: refused, never folded onto low addresses.
    QTest::newRow("linear 0x0001")
        << extended(4, 0x0001) + data
        << "Row 1 lies outside the flash: 3 bytes at address 0x10010, the flash ends at 0x10000."
        << QByteArray();
    QTest::newRow("linear 0x0800, STM32 style")
        << record(0, "\x11") + extended(4, 0x0800) + data
        << "Row 2 lies outside the flash: 3 bytes at address 0x8000010, the flash ends at "
           "0x10000."
        << QByteArray("\x11");
    // Segment 0x1000 times 16 is 0x10000, past the flash end.
    QTest::newRow("segment 0x1000")
        << extended(2, 0x1000) + data
        << "Row 1 lies outside the flash: 3 bytes at address 0x10010, the flash ends at 0x10000."
        << QByteArray();
    QTest::newRow("record across the end")
        << record(0xFFFE, "\x01\x02\x03")
        << "Row 1 lies outside the flash: 3 bytes at address 0xfffe, the flash ends at 0x10000."
        << QByteArray();
    QTest::newRow("address record of three bytes")
        << typedRecord(4, 0, "\0\0\0") + data << "Invalid row length for row 1." << QByteArray();
}

void TestHexData::extendedAddresses()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QFETCH(QByteArray, image);
    const BootloaderHexData hex(text);
    QCOMPARE(hex.errorString(), error);
    QCOMPARE(hex.isValid(), error.isEmpty());
    QCOMPARE(hex.data(), image);
    // Whatever the text, the image never grows past the flash.
    QVERIFY(hex.data().size() <= BootloaderHexData::FlashSize);
    if (!error.isEmpty())
        QVERIFY(hex.writeRefusal(256).contains(error));
}

void TestHexData::typeOneRecordDoesNotAdvanceRow()
{
    // The second data record claims 2 bytes but carries 1: it is data row 2, not text row 3.
    const BootloaderHexData hex(":0100000011EE\n:00000001FF\n:0200010022DC\n");
    QVERIFY(!hex.isValid());
    QCOMPARE(hex.errorString(), QStringLiteral("Invalid row length for row 2."));
    // The damaged record stores nothing, so only the first byte remains.
    QCOMPARE(hex.data(), QByteArray("\x11"));
}

void TestHexData::rowLengthErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const QString row1 = QStringLiteral("Invalid row length for row 1.");
    const QString row3 = QStringLiteral("Invalid row length for row 3.");
    // The record stops before its checksum.
    QTest::newRow("too short") << QByteArray(":0300100001") << row1;
    // Colon plus nine digits is one short of the shortest record, which needs ten for count,
    // address, type and checksum.
    QTest::newRow("nine characters") << QByteArray(":000000000") << row1;
    QTest::newRow("short type-1 record") << QByteArray(":00000001F") << row1;
    QTest::newRow("fewer data than count") << QByteArray(":0300100001020E7") << row1;
    QTest::newRow("more data than count") << QByteArray(":030010000102030400") << row1;
    // A count of 255 with only a few bytes following.
    QTest::newRow("count ff, few bytes") << QByteArray(":FF00000000112200") << row1;
    QTest::newRow("third data row")
        << QByteArray(record(0, "\x01") + record(1, "\x02") + ":01000200") << row3;
}

void TestHexData::rowLengthErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const BootloaderHexData hex(text);
    QVERIFY(!hex.isValid());
    QCOMPARE(hex.errorString(), error);
}

void TestHexData::parsingErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const QString row1 = QStringLiteral("Parsing error on row 1.");
    QTest::newRow("count") << QByteArray(":G3001000010203E7") << row1;
    QTest::newRow("type") << QByteArray(":0300100X010203E7") << row1;
    QTest::newRow("address") << QByteArray(":0300Z000010203E7") << row1;
    QTest::newRow("data") << QByteArray(":03001000010Q03E7") << row1;
    // Sign characters are not hex digits and are refused wherever they appear.
    QTest::newRow("negative address") << QByteArray(":03-00100010203E7") << row1;
    QTest::newRow("signed count") << QByteArray(":+3001000010203E7") << row1;
    QTest::newRow("blank in data") << QByteArray(":03001000 10203E7") << row1;
    // Two UTF-8 bytes stand where hex digits belong.
    QTest::newRow("non-ASCII digit") << QByteArray(":0300100001\xC3\xA9"
                                                   "003E7")
                                     << row1;
    QTest::newRow("second row") << QByteArray(record(0, "\x01") + ":01000100GG00")
                                << QStringLiteral("Parsing error on row 2.");
}

void TestHexData::parsingErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const BootloaderHexData hex(text);
    QVERIFY(!hex.isValid());
    QCOMPARE(hex.errorString(), error);
}

void TestHexData::bytesBeforeErrorStay()
{
    // The records before the damaged one stay; the damaged one stores nothing.
    const BootloaderHexData hex(record(0, "\x01") + ":03000200AABBXX00");
    QVERIFY(!hex.isValid());
    QCOMPARE(hex.errorString(), QStringLiteral("Parsing error on row 2."));
    // Only the byte from the first record is stored.
    QCOMPARE(hex.data(), QByteArray::fromHex("01"));
}

void TestHexData::pagePadding()
{
    const BootloaderHexData hex(":03001000010203E7");
    QCOMPARE(hex.pageCount(256), 1);
    const QByteArray page = hex.page(256, 0);
    QCOMPARE(page.size(), 256);
    // Page 0 is padded with erased bytes to 256: 16 + 3 + 237.
    QCOMPARE(page, ff(16) + QByteArray::fromHex("010203") + ff(237));
    QCOMPARE(hex.page(256, 1), ff(256));
}

void TestHexData::pageEdges()
{
    QByteArray bytes;
    for (int i = 0; i < 20; ++i)
        bytes.append(char(i));
    const BootloaderHexData hex(record(0, bytes));
    // Page counts round up: 20 bytes in pages of 7 need 3, in pages of 1 need 20.
    QCOMPARE(hex.pageCount(10), 2);
    QCOMPARE(hex.pageCount(7), 3);
    QCOMPARE(hex.pageCount(20), 1);
    QCOMPARE(hex.pageCount(1), 20);
    // Page 2 of size 7 holds bytes 14 to 19, six bytes, then one erased byte.
    QCOMPARE(hex.page(7, 2), bytes.mid(14) + ff(1));
    QCOMPARE(hex.page(10, 1), bytes.mid(10));
    // A size of zero or below gives no pages, and non-positive sizes or a negative index give an
    // empty page.
    QCOMPARE(hex.pageCount(0), 0);
    QCOMPARE(hex.pageCount(-5), 0);
    QVERIFY(hex.page(0, 0).isEmpty());
    QVERIFY(hex.page(-1, 0).isEmpty());
    QVERIFY(hex.page(10, -1).isEmpty());
    // A huge index gives an erased page rather than overflowing.
    QCOMPARE(hex.page(256, std::numeric_limits<int>::max()), ff(256));
}

void TestHexData::matches()
{
    const BootloaderHexData hex(":03001000010203E7");
    const QByteArray image = ff(16) + QByteArray::fromHex("010203");
    // The image matches as is and padded with erased bytes to a page, so trailing 0xFF bytes are
    // allowed.
    QVERIFY(hex.matches(image));
    QVERIFY(hex.matches(hex.page(256, 0)));
    // A shorter or empty buffer, a changed byte, or an extra non-0xFF byte after the image all
    // fail.
    QVERIFY(!hex.matches(image.left(18)));
    QVERIFY(!hex.matches(QByteArray()));
    QByteArray wrong = image;
    wrong[17] = 0x07;
    QVERIFY(!hex.matches(wrong));
    QVERIFY(!hex.matches(image + QByteArray::fromHex("FFFF00")));
}

void TestHexData::largestImage()
{
    // The largest image: 255 bytes that end on the flash's last byte.
    const BootloaderHexData hex(record(0xFF01, QByteArray(255, char(0xAA))));
    QVERIFY(hex.isValid());
    QCOMPARE(hex.data().size(), 0x10000);
    QCOMPARE(hex.data().left(0xFF01), ff(0xFF01));
    QCOMPARE(hex.data().mid(0xFF01), QByteArray(255, char(0xAA)));
    QCOMPARE(hex.pageCount(256), 256);
}

void TestHexData::pageLimit()
{
    // 64 KiB exactly: 256 pages, page indices 0..255 fit one byte.
    const BootloaderHexData full(":0100000012ED:01FFFF0012EF");
    QVERIFY2(full.isValid(), qPrintable(full.errorString()));
    QCOMPARE(full.pageCount(256), 256);
    QVERIFY(full.writeRefusal(256).isEmpty());
    QVERIFY(full.writeRefusal(512).isEmpty());

    // With smaller pages a 257th page would be written over page 0.
    const QString refusal = full.writeRefusal(128);
    QVERIFY(!refusal.isEmpty());
    QVERIFY2(refusal.contains(QStringLiteral("512")), qPrintable(refusal));
    // Page sizes of zero or below are refused too.
    QVERIFY(!full.writeRefusal(0).isEmpty());
    QVERIFY(!full.writeRefusal(-1).isEmpty());
}

void TestHexData::invalidImageRefused()
{
    const BootloaderHexData hex(":0300100001");
    QVERIFY(!hex.isValid());
    // The refusal of an invalid image includes its parse error.
    const QString refusal = hex.writeRefusal(256);
    QVERIFY(refusal.contains(QStringLiteral("Invalid row length for row 1.")));
}

QTEST_GUILESS_MAIN(TestHexData)
#include "test_hex_data.moc"
