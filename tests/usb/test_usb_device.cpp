/*
 * Tests for the USB device layer, run against simulated devices. The serial number and status text
 * cases call the parsers directly; every other test builds a TestBus, plugs virtual instruments
 * into it, finds them with USBDriver::listDevices and then drives a USBDevice. Each result is
 * checked against what the virtual instrument recorded: the link settings applied at open, the
 * bytes received from the host, its open state and its EEPROM contents. A setCallFailure on the
 * instrument makes one named simulated call return a given status. This is how each failure path,
 * and the later recovery from it, is reached.
 */
#include "support/TestBus.h"

#include "usb/USBDriver.h"
#include "usb/USBFtdiDevice.h"
#include "usb/USBSerialNumber.h"

#include <QtTest>

namespace {

std::shared_ptr<USBDevice> firstDevice()
{
    // Passing false skips the instrument filter, so any plugged device is found whatever its
    // serial number; an empty bus gives null.
    const auto devices = USBDriver::listDevices(false);
    return devices.isEmpty() ? nullptr : devices.first();
}

} // namespace

class TestUsbDevice : public QObject
{
    Q_OBJECT

private slots:
    void serialNumber_data();
    void serialNumber();
    void statusMessages();

    void enumeration();
    void openConfiguresLink_data();
    void openConfiguresLink();
    void openFailuresLeaveDeviceClosed_data();
    void openFailuresLeaveDeviceClosed();
    void openTwiceIsRefused();
    void readAndWrite();
    void readLargerThanBufferComesInPieces();
    void readTimesOut();
    void operationsOnClosedDevice();
    void unpluggedDeviceFailsStatus();
    void programEeprom();
};

// Each row gives a serial string and the fields the parser should produce; the rows accept only
// the 9- and 13-character forms.
void TestUsbDevice::serialNumber_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("flowControl");
    QTest::addColumn<int>("variant");
    QTest::addColumn<int>("deviceId");
    QTest::addColumn<int>("deviceVersion");
    QTest::addColumn<int>("sequence");

    QTest::newRow("short form") << "QXah00301" << true << false << 0 << 3 << 1 << 0;
    QTest::newRow("long form") << "QXbp0030100017" << false << false << 0 << 0 << 0 << 0;
    // Traced: "QX", then 'b' gives flow control on and variant 1, 'p' is accepted, "003" gives id
    // 3, "01" gives version 1 and "0017" gives sequence 17.
    QTest::newRow("13 characters") << "QXbp003010017" << true << true << 1 << 3 << 1 << 17;
    QTest::newRow("lower-case prefix") << "qxah00301" << true << false << 0 << 3 << 1 << 0;
    QTest::newRow("upper-case flags") << "QXAH00301" << true << false << 0 << 3 << 1 << 0;
    QTest::newRow("wrong prefix") << "QYah00301" << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("bad 3rd character") << "QXch00301" << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("bad 4th character") << "QXaq00301" << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("non-Latin-1 3rd")
        << QString::fromUtf8("QX\u0101h00301") << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("non-digit id") << "QXah0x301" << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("signed id") << "QXah+0301" << false << false << 0 << 0 << 0 << 0;
    // An invalid serial keeps the fields parsed before the failing one: the id 3 is set, but the
    // version and sequence stay 0.
    QTest::newRow("non-digit version") << "QXah003o1" << false << false << 0 << 3 << 0 << 0;
    QTest::newRow("non-digit sequence") << "QXah003010a17" << false << false << 0 << 3 << 1 << 0;
    QTest::newRow("8 characters") << "QXah0030" << false << false << 0 << 0 << 0 << 0;
    QTest::newRow("empty") << "" << false << false << 0 << 0 << 0 << 0;
}

// QTEST compares each parsed field with the row's column of the given name.
void TestUsbDevice::serialNumber()
{
    QFETCH(QString, serial);
    const USBSerialNumber parsed = USBSerialNumber::parse(serial);
    QTEST(parsed.valid, "valid");
    QTEST(parsed.hardwareFlowControl, "flowControl");
    QTEST(parsed.variant, "variant");
    QTEST(parsed.deviceId, "deviceId");
    QTEST(parsed.deviceVersion, "deviceVersion");
    QTEST(parsed.sequenceNumber, "sequence");
}

void TestUsbDevice::statusMessages()
{
    // The list position is the status value: values 9 and 10 share one text, and 18 and 19 fall to
    // the unknown text.
    const QStringList expected = {
        "Success",
        "Invalid handle",
        "Device not found",
        "Device not opened",
        "Communication error",
        "Insufficient resources",
        "Invalid parameter",
        "Invalid BAUD rate",
        "Unable to erase",
        "Unable to write",
        "Unable to write",
        "Unable to read EEPROM",
        "Unable to write EEPROM",
        "Unable to erase EEPROM",
        "EEPROM not present",
        "EEPROM not programmed",
        "Invalid arguments",
        "Unsupported devices",
        "Unknown error",
        "Unknown error",
    };
    for (int status = 0; status < expected.size(); ++status) {
        const USBResult result = USBFtdiDevice::resultFromStatus(quint32(status));
        QCOMPARE(result.text(), expected.at(status));
        // Status 0 maps to result code 0 and every other status to code 2 (error).
        QCOMPARE(result.code(), status == 0 ? 0 : 2);
    }
    // A value far past the table also maps to the unknown text instead of indexing out of range.
    QCOMPARE(USBFtdiDevice::resultFromStatus(0xFFFFFFFF).text(), QString("Unknown error"));
    QCOMPARE(USBResult().text(), QString("Success"));
    // A result built with code 1 counts as a warning.
    QCOMPARE(USBResult("x", 1).isWarning(), true);
}

void TestUsbDevice::enumeration()
{
    TestBus bus;
    QVERIFY(USBDriver::listDevices(true).isEmpty());

    bus.plug("QXah00301", 0x11);
    // The parser accepts this serial, as the check on all.at(1) below shows, but enumeration
    // filters it out.
    bus.plug("qxah00302", 0x12); // valid serial, but the filter wants upper-case "QX"
    bus.plug("FT123456", 0x13, "Some other FTDI device");

    // The unfiltered list holds all three plugged devices, in plug order.
    const auto all = USBDriver::listDevices(false);
    QCOMPARE(all.size(), 3);
    const auto instruments = USBDriver::listDevices(true);
    QCOMPARE(instruments.size(), 1);
    const auto device = instruments.first();
    // The index counts within the filtered list, so the only instrument gets 0 even though it was
    // plugged first of three.
    QCOMPARE(device->index(), 0);
    QCOMPARE(device->serialNumber(), QString("QXah00301"));
    QCOMPARE(device->description(), QString("Strovak-u"));
    QCOMPARE(device->locationId(), 0x11u);
    QCOMPARE(device->id(), 0x04036001u);
    QVERIFY(!device->isOpen());
    // all.at(1) is the lower-case serial: filtered out, yet valid to the parser.
    QVERIFY(all.at(1)->parsedSerialNumber().valid);

    // The index is the position in this enumeration; identity ignores it.
    QCOMPARE(all.at(2)->index(), 2);
    // Same identity fields with another index: isSameDevice ignores the index but tells two
    // different instruments apart.
    auto moved =
        std::make_shared<USBFtdiDevice>(7, device->type(), device->id(), device->locationId(),
                                        device->serialNumber(), device->description());
    QVERIFY(moved->isSameDevice(*device));
    QVERIFY(!all.at(1)->isSameDevice(*device));
}

void TestUsbDevice::openConfiguresLink_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("flowControl");
    // A serial with 'a' in the third place opens without flow control, and one with 'b' opens with
    // RTS/CTS, seen by the instrument as the flag 0x0100.
    QTest::newRow("a: no flow control") << QByteArray("QXah00301") << 0x0000;
    QTest::newRow("b: RTS/CTS") << QByteArray("QXbh00301") << 0x0100;
}

void TestUsbDevice::openConfiguresLink()
{
    QFETCH(QByteArray, serial);
    TestBus bus;
    auto instrument = bus.plug(serial);
    auto device = firstDevice();
    QVERIFY(device);

    const USBResult result = device->open();
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(device->isOpen());
    // openState tells whether the instrument is held through this process's handle.
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::OpenHere);

    const sim::VirtualLinkSettings link = instrument->linkSettings();
    QCOMPARE(link.baudRate, 500000u);
    QCOMPARE(int(link.wordLength), 8);
    QCOMPARE(int(link.stopBits), 0);
    QCOMPARE(int(link.parity), 2);
    QTEST(int(link.flowControl), "flowControl");
    QCOMPARE(int(link.xon), 0);
    QCOMPARE(int(link.xoff), 0);
    QCOMPARE(int(link.latencyMs), 1);
    QCOMPARE(link.inTransferSize, 8192u);
    QCOMPARE(link.outTransferSize, 256u);

    // Stream timeouts make reads give up after 50 ms; request timeouts raise the read limit to
    // 1000 ms. The write timeout stays at 1000 ms.
    device->setStreamTimeouts();
    QCOMPARE(instrument->linkSettings().readTimeoutMs, 50u);
    QCOMPARE(instrument->linkSettings().writeTimeoutMs, 1000u);
    device->setRequestTimeouts();
    QCOMPARE(instrument->linkSettings().readTimeoutMs, 1000u);

    // While we hold it, enumeration reports our handle.
    const auto again = firstDevice();
    // An enumeration while the device is open hands back an object that is already open for the
    // same instrument.
    QVERIFY(again->isOpen());
    QVERIFY(again->isSameDevice(*device));

    QVERIFY(device->close().isSuccess());
    QVERIFY(!device->isOpen());
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);
}

void TestUsbDevice::openFailuresLeaveDeviceClosed_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("message");

    // The EEPROM read fails with status 11, yet the message is about the serial number, not the
    // status text.
    QTest::newRow("EEPROM read fails")
        << QByteArray("QXah00301") << "eepromRead" << 11u << "Unknown USB serial number";
    // No call is made to fail here: the 13-character serial's non-digit sequence alone fails the
    // open.
    QTest::newRow("13 characters, bad sequence")
        << QByteArray("QXah003010a17") << "" << 0u << "Unknown USB serial number";
    // The other rows check that the status from the failing configuration step reaches the caller
    // as its status text, with the device left closed.
    QTest::newRow("open fails") << QByteArray("QXah00301") << "open" << 3u << "Device not opened";
    QTest::newRow("baud rate") << QByteArray("QXah00301") << "baud" << 7u << "Invalid BAUD rate";
    QTest::newRow("flow control") << QByteArray("QXah00301") << "flow" << 4u
                                  << "Communication error";
    QTest::newRow("data characteristics")
        << QByteArray("QXah00301") << "data" << 6u << "Invalid parameter";
    QTest::newRow("latency") << QByteArray("QXah00301") << "latency" << 18u << "Unknown error";
    QTest::newRow("USB parameters")
        << QByteArray("QXah00301") << "usb" << 4u << "Communication error";
}

void TestUsbDevice::openFailuresLeaveDeviceClosed()
{
    QFETCH(QByteArray, serial);
    QFETCH(QString, failingCall);
    QFETCH(quint32, status);
    TestBus bus;
    auto instrument = bus.plug(serial);
    if (!failingCall.isEmpty())
        instrument->setCallFailure(failingCall, status);
    auto device = firstDevice();

    const USBResult result = device->open();
    QCOMPARE(result.code(), 2);
    QTEST(result.text(), "message");
    QVERIFY(!device->isOpen());
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);

    // Nothing lingers: once the fault is gone the same device opens.
    instrument->setCallFailure(failingCall, 0);
    // The bad-serial row would fail again, so only a valid serial is opened a second time.
    if (USBSerialNumber::parse(QString::fromLatin1(serial)).valid)
        QVERIFY(device->open().isSuccess());
}

void TestUsbDevice::openTwiceIsRefused()
{
    TestBus bus;
    bus.plug();
    auto device = firstDevice();
    QVERIFY(device->open().isSuccess());
    // A second open on the same object is refused, and the first open stays in effect.
    const USBResult again = device->open();
    QCOMPARE(again.text(), QString("Device already open"));
    QCOMPARE(again.code(), 2);
    QVERIFY(device->isOpen());

    // A second object for the same instrument cannot open it while we hold it.
    auto other =
        std::make_shared<USBFtdiDevice>(0, device->type(), device->id(), device->locationId(),
                                        device->serialNumber(), device->description());
    USBDriver::listDevices(false);
    // Enumeration reports the instrument, but opening it through another object fails while the
    // first handle holds it.
    QCOMPARE(other->open().text(), QString("Device not opened"));
}

void TestUsbDevice::readAndWrite()
{
    TestBus bus;
    auto instrument = bus.plug();
    auto device = firstDevice();
    QVERIFY(device->open().isSuccess());
    device->setStreamTimeouts();

    // Writing nothing returns 0.
    QCOMPARE(device->write(QByteArray()), 0);
    instrument->clearReceivedFromHost();
    device->writeByte('\x7f');
    QCOMPARE(device->write(QByteArray("\x01\x02\x03", 3)), 3);
    // A byte sent with writeByte and a later write reach the instrument in order, as one stream.
    QCOMPARE(instrument->receivedFromHost(), QByteArray("\x7f\x01\x02\x03", 4));

    // read(0) returns at once with nothing.
    QCOMPARE(device->read(0), QByteArray());
    QCOMPARE(device->bytesAvailable(), 0);
    instrument->sendToHost("hello");
    QCOMPARE(device->bytesAvailable(), 5);
    QCOMPARE(device->read(2), QByteArray("he"));
    QCOMPARE(device->bytesAvailable(), 3);
    QCOMPARE(device->read(3), QByteArray("llo"));

    const USBDeviceStatus status = device->status();
    QCOMPARE(status.code, 0);
    // Once all five bytes are read, the receive queue reported by status is empty.
    QCOMPARE(status.receiveQueue, 0);

    // A clone shares the open link.
    auto clone = device->clone();
    QVERIFY(clone->isOpen());
    instrument->sendToHost("x");
    QCOMPARE(clone->read(1), QByteArray("x"));
}

void TestUsbDevice::readLargerThanBufferComesInPieces()
{
    TestBus bus;
    auto instrument = bus.plug();
    auto device = firstDevice();
    QVERIFY(device->open().isSuccess());
    device->setStreamTimeouts();

    // The byte i*7 wraps modulo 256, so any loss, duplication or reordering across pieces changes
    // the compared data.
    QByteArray big(2600, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    instrument->sendToHost(big);
    QCOMPARE(device->read(big.size()), big);
}

void TestUsbDevice::readTimesOut()
{
    TestBus bus;
    auto instrument = bus.plug();
    auto device = firstDevice();
    QVERIFY(device->open().isSuccess());
    device->setStreamTimeouts();
    instrument->sendToHost("ab");
    // With only two of three bytes there, read throws a USBResult at the stream timeout instead of
    // returning a partial read.
    try {
        device->read(3);
        QFAIL("a short read must throw");
    } catch (const USBResult& result) {
        QCOMPARE(result.code(), 2);
        QCOMPARE(result.text(), QString("Communication timed out"));
    }

    // Status 4 from the simulated read comes out as its status text, "Communication error".
    instrument->setCallFailure("read", 4);
    try {
        device->read(1);
        QFAIL("a failing read must throw");
    } catch (const USBResult& result) {
        QCOMPARE(result.text(), QString("Communication error"));
    }
}

void TestUsbDevice::operationsOnClosedDevice()
{
    TestBus bus;
    bus.plug();
    auto device = firstDevice();

    const USBDeviceStatus status = device->status();
    // On a closed device, status gives code 1 with no message.
    QCOMPARE(status.code, 1);
    QVERIFY(status.message.isEmpty());
    // An empty write returns 0 even when closed.
    QCOMPARE(device->write(QByteArray()), 0);

    // Reading, even zero bytes, and any non-empty write throw "Device not open" on a closed
    // device.
    const std::function<void()> throwing[] = {
        [&] { device->read(1); },
        [&] { device->read(0); },
        [&] { device->write("x"); },
        [&] { device->writeByte('x'); },
    };
    for (const auto& operation : throwing) {
        try {
            operation();
            QFAIL("operation on a closed device must throw");
        } catch (const USBResult& result) {
            QCOMPARE(result.text(), QString("Device not open"));
        }
    }
    try {
        // Asking for the queue length fails with a different text, "Invalid handle".
        device->bytesAvailable();
        QFAIL("queue length of a closed device must throw");
    } catch (const USBResult& result) {
        QCOMPARE(result.text(), QString("Invalid handle"));
    }
    // Closing a device that was never opened still succeeds.
    QVERIFY(device->close().isSuccess());
}

void TestUsbDevice::unpluggedDeviceFailsStatus()
{
    TestBus bus;
    auto instrument = bus.plug();
    auto device = firstDevice();
    QVERIFY(device->open().isSuccess());
    device->setStreamTimeouts();
    auto clone = device->clone();

    // Unplugging leaves the handle open, but status now gives code 2, and reads through the clone
    // throw.
    bus.bus->unplug(instrument);
    const USBDeviceStatus status = device->status();
    QCOMPARE(status.code, 2);
    QCOMPARE(status.message, QString("Communication error"));
    try {
        clone->read(1);
        QFAIL("reading an unplugged instrument must throw");
    } catch (const USBResult& result) {
        QCOMPARE(result.text(), QString("Communication error"));
    }

    // Plugged in again, the old handle stays dead; a fresh enumeration opens it anew.
    bus.bus->plug(instrument);
    // Plugging the instrument back does not revive the old handle.
    QCOMPARE(device->status().code, 2);
    device->close();
    // The device found anew is the same instrument by identity and opens normally.
    auto fresh = firstDevice();
    QVERIFY(fresh->isSameDevice(*device));
    QVERIFY(fresh->open().isSuccess());
}

void TestUsbDevice::programEeprom()
{
    TestBus bus;
    auto instrument = bus.plug();
    auto device = firstDevice();

    USBIdentityInfo info;
    // The serial is 17 characters long, and the check below expects its first 16.
    info.serialNumber = QStringLiteral("QXah0030100042XYZ"); // 17: only 16 are written
    info.description = QString(70, QLatin1Char('d')) + QChar(0x263A);
    info.maxPower = 120;
    info.selfPowered = true;
    // Programming is done on a device that is not open and leaves the instrument closed.
    QVERIFY(device->programEEPROM(info).isSuccess());

    const sim::VirtualEeprom eeprom = instrument->eeprom();
    QCOMPARE(eeprom.serialNumber, QByteArray("QXah0030100042XY"));
    // The description is cut to 63 bytes, which also drops the non-Latin-1 character at its end.
    QCOMPARE(eeprom.description, QByteArray(63, 'd'));
    QCOMPARE(eeprom.maxPower, quint16(120));
    QVERIFY(eeprom.selfPowered);
    QVERIFY(eeprom.serialNumberEnabled);
    QCOMPARE(int(eeprom.cbus0), 4);
    QVERIFY(eeprom.d2xxDriver);
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);

    // Characters above Latin-1 are written as 0, which ends the string.
    info.serialNumber = QStringLiteral("QX") + QChar(0x263A) + QStringLiteral("h00301");
    QVERIFY(device->programEEPROM(info).isSuccess());
    // The serial reads back as just "QX", since the character after it is written as 0.
    QCOMPARE(instrument->eeprom().serialNumber, QByteArray("QX"));

    // With "QX" as its serial, the instrument no longer opens.
    QCOMPARE(firstDevice()->open().text(), QString("Unknown USB serial number"));

    // Refused on an open device.
    info.serialNumber = QStringLiteral("QXah00301");
    // Restores a valid serial through a freshly enumerated device.
    QVERIFY(firstDevice()->programEEPROM(info).isSuccess());
    auto device2 = firstDevice();
    QVERIFY(device2->open().isSuccess());
    // Once the device is open, programming is refused with its own text.
    QCOMPARE(device2->programEEPROM(info).text(), QString("Already open."));
}

QTEST_GUILESS_MAIN(TestUsbDevice)
#include "test_usb_device.moc"
