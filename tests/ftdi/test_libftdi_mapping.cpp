/*
 * Checks how the FTDI layer turns libusb and libftdi result codes into ftdi::Status values, and
 * the user message each Status produces. It also covers chip identification from product ID and
 * release, naming of each port on a multi-port chip, and EEPROM decoding. Table-driven slots pass
 * codes through the LibftdiStatus converters. Each message comes from the same
 * USBFtdiDevice::resultFromStatus path the device layer uses. EEPROM cases build byte images with
 * EepromImage, seal them with LibftdiEeprom::checksum and hand them to LibftdiEeprom::decode, then
 * check the decoded fields, the refusals and the bounds of the string fields.
 */
#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiEeprom.h"
#include "ftdi/LibftdiStatus.h"
#include "usb/USBFtdiDevice.h"

#include <libusb.h>

#include <QtTest>

#include <array>

using namespace ftdi;

// Registers Status with the meta-type system, which QTest::addColumn<Status> and QFETCH(Status,
// ...) need to store it as test data.
Q_DECLARE_METATYPE(ftdi::Status)

namespace {

// Builds the user-facing text for a Status through USBFtdiDevice, so these tests compare exactly
// what a user would see.
QString userMessage(Status status)
{
    return USBFtdiDevice::resultFromStatus(status).message();
}

// An EEPROM image laid out as the chips keep it: string descriptors in the string area, their
// offsets (with bit 7 set, as written by the chips' tools) and lengths in the header.
class EepromImage
{
public:
    // Starts from an all-zero image with a little-endian vendor ID at 0x02 and product 0x6001 at
    // 0x04. Byte 0x09 holds power in 2 mA units: 45 decodes as maxPower 90 in eepromDecode. size
    // only decides where seal() puts the checksum; the buffer is always MaxImageSize bytes.
    explicit EepromImage(int size = 128)
        : m_size(size)
    {
        m_bytes.fill(0);
        setWord(0x02, LibftdiChip::VendorId);
        setWord(0x04, 0x6001);
        m_bytes[0x08] = 0x80;
        m_bytes[0x09] = 45; // 90 mA
    }

    void setByte(int address, quint8 value) { m_bytes[size_t(address)] = value; }
    // Little-endian, low byte first: 0x6001 at 0x04 puts 0x01 at 0x04 and 0x60 at 0x05.
    void setWord(int address, quint16 value)
    {
        m_bytes[size_t(address)] = quint8(value);
        m_bytes[size_t(address + 1)] = quint8(value >> 8);
    }
    // Stores text as a string descriptor at offset and points the header at it.
    void setString(int pointer, int offset, const QString& text)
    {
        // Descriptor length in bytes is a 2-byte header plus one 16-bit unit per character:
        // "Halvicor" gives 2 + 16 = 18.
        const int length = 2 + 2 * text.size();
        // The header holds the offset with bit 7 set, so offset 0x18 is stored as 0x98; the next
        // header byte holds the same length as the descriptor.
        setByte(pointer, quint8(offset | 0x80));
        setByte(pointer + 1, quint8(length));
        setByte(offset, quint8(length));
        // 0x03 is the USB string descriptor type; the characters follow as little-endian UTF-16
        // units.
        setByte(offset + 1, 0x03);
        for (int i = 0; i < text.size(); ++i)
            setWord(offset + 2 + 2 * i, text.at(i).unicode());
    }
    // The checksum covers everything before the last word and is stored in that word. Any byte
    // changed after sealing makes decode see a mismatch, which is what the checksum refusal case
    // relies on.
    void seal() { setWord(m_size - 2, LibftdiEeprom::checksum(m_bytes.data(), m_size)); }
    // Every byte 0xFF, as an unprogrammed EEPROM reads; decode must report EepromNotProgrammed for
    // it.
    void fillBlank() { m_bytes.fill(0xFF); }

    const quint8* data() const { return m_bytes.data(); }
    int size() const { return m_size; }

private:
    // Always MaxImageSize bytes long, so decode can be given the full buffer length while being
    // told a smaller image size.
    std::array<quint8, LibftdiEeprom::MaxImageSize> m_bytes{};
    int m_size;
};

// Worked layout: the manufacturer descriptor at 0x18 is 18 bytes and ends at 0x2A. The description
// at 0x2A is 20 bytes and ends at 0x3E. The serial at 0x3E is 20 bytes and ends at 0x52, well
// before the checksum word at 0x7E. The header pointers 0x0E, 0x10 and 0x12 are read back as
// manufacturer, description and serial.
EepromImage strovakImage()
{
    EepromImage image;
    image.setByte(0x00, 0x08); // D2XX driver
    // Adds 0x40 to the 0x80 already in byte 0x08; eepromDecode expects this to read back as
    // self-powered with remote wakeup off.
    image.setByte(0x08, 0x80 | 0x40);
    image.setByte(0x0A, 0x08); // serial number enabled
    image.setByte(0x14, 0x04); // CBUS0: TX and RX LED
    image.setString(0x0E, 0x18, QStringLiteral("Halvicor"));
    image.setString(0x10, 0x2A, QStringLiteral("Strovak-u"));
    image.setString(0x12, 0x3E, QStringLiteral("QXah00301"));
    image.seal();
    return image;
}

} // namespace

class TestLibftdiMapping : public QObject
{
    Q_OBJECT

private slots:
    void libusbErrors_data();
    void libusbErrors();
    void transferResults_data();
    void transferResults();
    void openResults_data();
    void openResults();
    void controlResults();
    void chipTypes_data();
    void chipTypes();
    void portNames_data();
    void portNames();
    void eepromChecksumKnownAnswer();
    void eepromDecode();
    void eepromDecodeRefusals_data();
    void eepromDecodeRefusals();
    void eepromStringsStayInsideImage();
};

// Several libusb codes fold onto one Status: unplugged, I/O and stall become IoError; access and
// busy become DeviceNotOpened. Any code not listed, such as -1234, must fall through to OtherError
// rather than fail.
void TestLibftdiMapping::libusbErrors_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("success") << int(LIBUSB_SUCCESS) << Ok << "Success";
    QTest::newRow("unplugged") << int(LIBUSB_ERROR_NO_DEVICE) << IoError << "Communication error";
    QTest::newRow("I/O") << int(LIBUSB_ERROR_IO) << IoError << "Communication error";
    QTest::newRow("stall") << int(LIBUSB_ERROR_PIPE) << IoError << "Communication error";
    QTest::newRow("no permission")
        << int(LIBUSB_ERROR_ACCESS) << DeviceNotOpened << "Device not opened";
    QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << DeviceNotOpened << "Device not opened";
    QTest::newRow("not found") << int(LIBUSB_ERROR_NOT_FOUND) << DeviceNotFound
                               << "Device not found";
    QTest::newRow("no memory") << int(LIBUSB_ERROR_NO_MEM) << InsufficientResources
                               << "Insufficient resources";
    QTest::newRow("parameter") << int(LIBUSB_ERROR_INVALID_PARAM) << InvalidParameter
                               << "Invalid parameter";
    QTest::newRow("unsupported") << int(LIBUSB_ERROR_NOT_SUPPORTED) << NotSupported
                                 << "Unsupported devices";
    QTest::newRow("other") << int(LIBUSB_ERROR_OTHER) << OtherError << "Unknown error";
    QTest::newRow("unknown code") << -1234 << OtherError << "Unknown error";
}

void TestLibftdiMapping::libusbErrors()
{
    QFETCH(int, error);
    QFETCH(Status, status);
    // Checks both the Status and the message built from it, so a mapping change and a
    // message-table change are each caught.
    QCOMPARE(LibftdiStatus::fromLibusb(error), status);
    QTEST(userMessage(LibftdiStatus::fromLibusb(error)), "message");
}

// A non-negative result is a byte count, and zero bytes is still Ok. Every libusb error during a
// transfer, including timeout and overflow, becomes IoError. The row named for a missing open
// device uses -666 and expects DeviceNotOpened.
void TestLibftdiMapping::transferResults_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<Status>("status");

    QTest::newRow("bytes") << 17 << Ok;
    QTest::newRow("nothing") << 0 << Ok;
    QTest::newRow("no device open") << -666 << DeviceNotOpened;
    QTest::newRow("unplugged") << int(LIBUSB_ERROR_NO_DEVICE) << IoError;
    QTest::newRow("chip silent") << int(LIBUSB_ERROR_TIMEOUT) << IoError;
    QTest::newRow("overflow") << int(LIBUSB_ERROR_OVERFLOW) << IoError;
}

void TestLibftdiMapping::transferResults()
{
    QFETCH(int, result);
    QTEST(LibftdiStatus::fromTransfer(result), "status");
}

// Only the message is compared here. Codes -3, -4, -5 and -8 must give "Device not opened", -6, -7
// and -9 "Communication error", and anything else "Unknown error".
void TestLibftdiMapping::openResults_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");

    QTest::newRow("opened") << 0 << "Success";
    QTest::newRow("kernel driver holds it") << -3 << "Device not opened";
    QTest::newRow("no permission") << -4 << "Device not opened";
    QTest::newRow("claimed by another program") << -5 << "Device not opened";
    QTest::newRow("cannot detach driver") << -8 << "Device not opened";
    QTest::newRow("reset failed") << -6 << "Communication error";
    QTest::newRow("baud rate failed") << -7 << "Communication error";
    QTest::newRow("descriptor unreadable") << -9 << "Communication error";
    QTest::newRow("unknown") << -99 << "Unknown error";
}

void TestLibftdiMapping::openResults()
{
    QFETCH(int, result);
    QTEST(userMessage(LibftdiStatus::fromOpen(result)), "message");
}

void TestLibftdiMapping::controlResults()
{
    // A result of 0 is Ok. A result equal to the second argument gives DeviceNotOpened, and any
    // other negative result gives IoError.
    QCOMPARE(LibftdiStatus::fromControl(0, -3), Ok);
    QCOMPARE(LibftdiStatus::fromControl(-3, -3), DeviceNotOpened);
    QCOMPARE(LibftdiStatus::fromControl(-1, -3), IoError);
    QCOMPARE(LibftdiStatus::fromControl(-2, -3), IoError);
}

// Product 0x6001 is split by release alone: 0x0200 is AM, 0x0400 BM and 0x0600 R. The port count
// depends on the product ID alone: 2 for 0x6010, 4 for 0x6011, and 1 otherwise, even for an
// unrecognised product.
void TestLibftdiMapping::chipTypes_data()
{
    QTest::addColumn<quint16>("productId");
    QTest::addColumn<quint16>("release");
    QTest::addColumn<quint32>("type");
    QTest::addColumn<int>("ports");

    QTest::newRow("R series") << quint16(0x6001) << quint16(0x0600) << quint32(LibftdiChip::TypeR)
                              << 1;
    QTest::newRow("AM") << quint16(0x6001) << quint16(0x0200) << quint32(LibftdiChip::TypeAM) << 1;
    QTest::newRow("BM") << quint16(0x6001) << quint16(0x0400) << quint32(LibftdiChip::TypeBM) << 1;
    QTest::newRow("dual, C") << quint16(0x6010) << quint16(0x0500)
                             << quint32(LibftdiChip::Type2232C) << 2;
    QTest::newRow("dual, H") << quint16(0x6010) << quint16(0x0700)
                             << quint32(LibftdiChip::Type2232H) << 2;
    QTest::newRow("quad") << quint16(0x6011) << quint16(0x0800) << quint32(LibftdiChip::Type4232H)
                          << 4;
    QTest::newRow("single H") << quint16(0x6014) << quint16(0x0900)
                              << quint32(LibftdiChip::Type232H) << 1;
    QTest::newRow("X series") << quint16(0x6015) << quint16(0x1000) << quint32(LibftdiChip::TypeX)
                              << 1;
    QTest::newRow("other product")
        << quint16(0x1234) << quint16(0x0600) << quint32(LibftdiChip::TypeUnknown) << 1;
}

void TestLibftdiMapping::chipTypes()
{
    QFETCH(quint16, productId);
    QFETCH(quint16, release);
    QTEST(LibftdiChip::typeFor(productId, release), "type");
    QTEST(LibftdiChip::portCount(productId), "ports");
    // Every recognised product must be in productIds(). The unknown 0x1234 is exempt because it
    // must not be listed.
    if (LibftdiChip::typeFor(productId, release) != LibftdiChip::TypeUnknown)
        QVERIFY(LibftdiChip::productIds().contains(productId));
}

// A single-port chip keeps its names unchanged. On a multi-port chip the serial gains the port
// letter and the description gains a space and the letter; port 3 of 4 gives 'D'.
void TestLibftdiMapping::portNames_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("ports");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QByteArray>("description");

    QTest::newRow("single port") << 0 << 1 << QByteArray("QXah00301") << QByteArray("Strovak-u");
    QTest::newRow("dual, A") << 0 << 2 << QByteArray("QXah00301A") << QByteArray("Strovak-u A");
    QTest::newRow("quad, D") << 3 << 4 << QByteArray("QXah00301D") << QByteArray("Strovak-u D");
}

void TestLibftdiMapping::portNames()
{
    QFETCH(int, port);
    QFETCH(int, ports);
    QTEST(LibftdiChip::portSerialNumber("QXah00301", port, ports), "serial");
    QTEST(LibftdiChip::portDescription("Strovak-u", port, ports), "description");
    // Unreadable strings stay empty rather than becoming a bare port letter.
    QVERIFY(LibftdiChip::portSerialNumber(QByteArray(), port, ports).isEmpty());
}

void TestLibftdiMapping::eepromChecksumKnownAnswer()
{
    // 0xAAAA rotated left once per word over 63 zero words: rotated right by one.
    const std::array<quint8, 128> zeros{};
    // The checksum starts from 0xAAAA and runs over 128 bytes, which is 63 words, because the last
    // word holds the checksum itself.
    QCOMPARE(LibftdiEeprom::checksum(zeros.data(), 128), quint16(0x5555));
    std::array<quint8, 128> one{};
    // Byte 0 is the low byte of the first little-endian word, so that word becomes 1.
    one[0] = 1;
    // (0xAAAA ^ 1) = 0xAAAB, rotated left 63 times = rotated right once.
    QCOMPARE(LibftdiEeprom::checksum(one.data(), 128), quint16(0xD555));
}

// decode takes the bytes, the buffer length, the image size, the chip type and the record to fill.
// The chip type decides how the type-specific header bytes are read.
void TestLibftdiMapping::eepromDecode()
{
    const EepromImage image = strovakImage();
    ProgramData data;
    QCOMPARE(LibftdiEeprom::decode(image.data(), LibftdiEeprom::MaxImageSize, image.size(),
                                   LibftdiChip::TypeR, &data),
             Ok);
    QCOMPARE(QString::fromLatin1(data.serialNumber), QStringLiteral("QXah00301"));
    QCOMPARE(QString::fromLatin1(data.description), QStringLiteral("Strovak-u"));
    QCOMPARE(QString::fromLatin1(data.manufacturer), QStringLiteral("Halvicor"));
    QCOMPARE(data.vendorId, quint16(0x0403));
    QCOMPARE(data.productId, quint16(0x6001));
    // The stored 45 times 2 mA.
    QCOMPARE(data.maxPower, quint16(90));
    QVERIFY(data.selfPowered);
    QVERIFY(!data.remoteWakeup);
    QVERIFY(data.serNumEnableR);
    QCOMPARE(data.cbus0, quint8(4));
    // Comes from byte 0x00 set to 0x08 in strovakImage.
    QVERIFY(data.riIsD2XX);

    // The R-series fields mean something else on other chips.
    ProgramData other;
    QCOMPARE(LibftdiEeprom::decode(image.data(), LibftdiEeprom::MaxImageSize, image.size(),
                                   LibftdiChip::Type2232H, &other),
             Ok);
    QCOMPARE(QString::fromLatin1(other.serialNumber), QStringLiteral("QXah00301"));
    // Decoding the same bytes as 2232H leaves cbus0 and riIsD2XX at their zero defaults, while the
    // strings shared by all chips still decode.
    QCOMPARE(other.cbus0, quint8(0));
    QVERIFY(!other.riIsD2XX);
}

// A checksum mismatch is a read failure. A blank image and a size that is negative, not a chip's,
// or beyond the image are reported as not programmed.
void TestLibftdiMapping::eepromDecodeRefusals_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("size");
    QTest::addColumn<Status>("status");

    QTest::newRow("blank") << "blank" << 128 << EepromNotProgrammed;
    QTest::newRow("checksum") << "checksum" << 128 << EepromReadFailed;
    QTest::newRow("size unknown") << "" << -1 << EepromNotProgrammed;
    QTest::newRow("size not a chip's") << "" << 100 << EepromNotProgrammed;
    QTest::newRow("size beyond the image") << "" << 512 << EepromNotProgrammed;
}

void TestLibftdiMapping::eepromDecodeRefusals()
{
    QFETCH(QString, damage);
    QFETCH(int, size);
    EepromImage image = strovakImage();
    if (damage == QLatin1String("blank"))
        image.fillBlank();
    // Byte 0x40 lies inside the serial string written at 0x3E, so after sealing only the checksum
    // check can catch the change.
    if (damage == QLatin1String("checksum"))
        image.setByte(0x40, 0x5A);

    ProgramData data;
    // A sentinel serial: the comparison below proves that a refused decode writes nothing into the
    // record, not even part of it.
    qstrncpy(data.serialNumber, "untouched", sizeof data.serialNumber);
    QTEST(LibftdiEeprom::decode(image.data(), LibftdiEeprom::MaxImageSize, size, LibftdiChip::TypeR,
                                &data),
          "status");
    QCOMPARE(QString::fromLatin1(data.serialNumber), QStringLiteral("untouched"));
}

void TestLibftdiMapping::eepromStringsStayInsideImage()
{
    // Offsets at the very end and lengths far beyond the string area: decoding wraps at the
    // EEPROM size as the chip does, and a string never exceeds its field in the record.
    EepromImage image(64);
    // Header offsets 0xFF and 0x3F point at or past the last bytes of a 64-byte image, and the
    // 0xFE lengths run far beyond it. Only the serial pointer, at 0x12, names a usable offset,
    // 0x1C.
    image.setByte(0x0E, 0xFF);
    image.setByte(0x0F, 0xFE);
    image.setByte(0x10, 0x3F);
    image.setByte(0x11, 0xFE);
    image.setByte(0x12, 0x1C);
    image.setByte(0x13, 0xFE);
    // Words 0x20 to 0x3C hold 'A' to 'O', fifteen characters, stopping just before the checksum
    // word at 0x3E.
    for (int address = 0x20; address < 0x3E; address += 2)
        image.setWord(address, quint16('A' + (address - 0x20) / 2));
    image.setWord(0x1E, 0x263A); // above Latin-1
    image.seal();

    ProgramData data;
    // Here the buffer length is 64 as well, not MaxImageSize, so the decoder cannot read past the
    // image.
    QCOMPARE(LibftdiEeprom::decode(image.data(), 64, 64, LibftdiChip::TypeR, &data), Ok);
    // Each field must hold a terminator inside its own array, whatever length the header claims.
    QVERIFY(qstrnlen(data.serialNumber, sizeof data.serialNumber) < sizeof data.serialNumber);
    QVERIFY(qstrnlen(data.description, sizeof data.description) < sizeof data.description);
    QVERIFY(qstrnlen(data.manufacturer, sizeof data.manufacturer) < sizeof data.manufacturer);
    // Traced: the serial descriptor at 0x1C has its characters from 0x1E. 0x263A cannot be written
    // as Latin-1 and becomes '?', followed by 'A' to 'O' from 0x20 to 0x3C.
    QCOMPARE(QByteArray(data.serialNumber), QByteArray("?ABCDEFGHIJKLMNO"));
}

// Runs without a GUI application. Including the .moc is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestLibftdiMapping)
#include "test_libftdi_mapping.moc"
