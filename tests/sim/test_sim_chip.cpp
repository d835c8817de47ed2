#include "sim/VirtualUsbBus.h"

#include "support/SeededBytes.h"

#include <QtTest>

#include <memory>

namespace {

// A virtual instrument on a manual clock, by default opened as libusb opens the chip: read only
// on request.
struct Chip {
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    sim::VirtualUsbBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument;
    quint64 session = 0;

    explicit Chip(const QByteArray& serial = "QXah00301", bool opened = true)
        : instrument(sim::makeStrovak(serial, 0x11, clock))
    {
        bus.plug(instrument);
        // The firmware's own output is not part of these cases.
        instrument->setEngine(nullptr);
        if (opened)
            open(sim::HostReading::OnRequest);
    }
    void open(sim::HostReading reading)
    {
        QVERIFY(instrument->hostOpen(&session, reading));
        // An empty read comes back after 1 ms, as the device layer sets the chip up.
        QVERIFY(instrument->hostConfigure(session, [](sim::VirtualLinkSettings& s) {
            s.latencyMs = 1;
            s.readTimeoutMs = 0;
        }));
    }

    // Everything the chip holds now, in reads as the host makes them.
    QByteArray readChip()
    {
        QByteArray all;
        char buffer[64];
        int got = 0;
        do {
            if (!instrument->hostReadChip(session, buffer, sizeof buffer, &got))
                break;
            all.append(buffer, got);
        } while (got > 0);
        return all;
    }
};

} // namespace

class TestSimChip : public QObject
{
    Q_OBJECT

private slots:
    void fullChipBuffer_data();
    void fullChipBuffer();
    void chipReadOftenEnoughLosesNothing();
    void driverThatKeepsReadingLosesNothing();
    void reenumerationGivesNewAddressAfterAbsence();
    void reenumerationCanBeSwitchedOff();
    void accessDeniedInstrumentCannotBeOpened();
    void transmitterEmptyOnceHostBytesHaveLeft();
};

void TestSimChip::fullChipBuffer_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<quint16>("flow");
    QTest::addColumn<bool>("rts");
    QTest::addColumn<int>("arrived"); // in the chip after 200 ms without a read
    QTest::addColumn<int>("dropped");

    const int sent = 2000;
    QTest::newRow("no flow control: the chip drops the rest")
        << QByteArray("QXah00301") << quint16(0) << false << 256 << sent - 256;
    QTest::newRow("RTS/CTS: the instrument waits for room")
        << QByteArray("QXbh00301") << quint16(0x0100) << true << 256 << 0;
    QTest::newRow("RTS/CTS, RTS never raised: nothing is sent")
        << QByteArray("QXbh00301") << quint16(0x0100) << false << 0 << 0;
}

void TestSimChip::fullChipBuffer()
{
    QFETCH(QByteArray, serial);
    QFETCH(quint16, flow);
    QFETCH(bool, rts);
    QFETCH(int, arrived);
    QFETCH(int, dropped);
    Chip chip(serial);
    QVERIFY(chip.instrument->hostConfigure(
        chip.session, [&](sim::VirtualLinkSettings& s) { s.flowControl = flow; }));
    QVERIFY(chip.instrument->hostSetModemLines(chip.session, rts, rts));
    const QByteArray data = seededBytes(2000, 1);
    chip.instrument->sendToHost(data);

    // 200 ms is 9000 bytes' time at line rate; the host does not read meanwhile.
    chip.clock->advanceMs(200);
    QByteArray got = chip.readChip();
    QCOMPARE(got.size(), arrived);
    QCOMPARE(chip.instrument->chipStatistics().dropped, quint64(dropped));
    QCOMPARE(got, data.left(arrived));
    if (flow == 0x0100 && rts) {
        // Held back, not lost: the rest follows as the host reads.
        while (got.size() < data.size()) {
            chip.clock->advanceMs(5);
            got += chip.readChip();
        }
        QCOMPARE(got, data);
        QCOMPARE(chip.instrument->chipStatistics().dropped, 0u);
    }
}

void TestSimChip::chipReadOftenEnoughLosesNothing()
{
    Chip chip;
    const QByteArray data = seededBytes(20000, 2);
    chip.instrument->sendToHost(data);
    QByteArray got;
    // Every 5 ms (227 bytes at line rate) fits the 256-byte buffer.
    while (got.size() < data.size()) {
        chip.clock->advanceMs(5);
        got += chip.readChip();
    }
    QCOMPARE(got, data);
    const sim::VirtualChipStatistics stats = chip.instrument->chipStatistics();
    QCOMPARE(stats.dropped, 0u);
    QCOMPARE(stats.readByHost, quint64(data.size()));
    QCOMPARE(stats.longestReadGapUs, 5000);
}

void TestSimChip::driverThatKeepsReadingLosesNothing()
{
    // The chip maker's driver reads the chip all the time: its queue is not the chip's buffer.
    Chip chip("QXah00301", false);
    chip.open(sim::HostReading::DriverKeepsReading);
    const QByteArray data = seededBytes(5000, 3);
    chip.instrument->sendToHost(data);
    chip.clock->advanceMs(200);
    QByteArray got(data.size(), 0);
    int n = 0;
    QVERIFY(chip.instrument->hostRead(chip.session, got.data(), got.size(), &n));
    QCOMPARE(n, data.size());
    QCOMPARE(got, data);
    QCOMPARE(chip.instrument->chipStatistics().dropped, 0u);
}

void TestSimChip::reenumerationGivesNewAddressAfterAbsence()
{
    Chip chip;
    chip.instrument->setReenumerationAbsenceUs(300000);
    const quint8 address = chip.instrument->usbAddress();
    QVERIFY(chip.instrument->hostConfigure(chip.session,
                                           [](sim::VirtualLinkSettings& s) { s.baudRate = 1; }));
    chip.instrument->reenumerate();

    // The host's session ended with it; the chip comes back with its power-on settings.
    int got = 0;
    char byte = 0;
    QVERIFY(!chip.instrument->hostReadChip(chip.session, &byte, 1, &got));
    QVERIFY(!chip.instrument->isPresent());
    quint64 session = 0;
    QVERIFY(!chip.instrument->hostOpen(&session));
    chip.clock->advanceMs(299);
    QVERIFY(!chip.instrument->isPresent());
    chip.clock->advanceMs(1);
    QVERIFY(chip.instrument->isPresent());
    QVERIFY(chip.instrument->usbAddress() != address);
    QVERIFY(chip.instrument->hostOpen(&session));
    QCOMPARE(chip.instrument->linkSettings().baudRate, 9600u);
}

void TestSimChip::reenumerationCanBeSwitchedOff()
{
    Chip chip;
    chip.instrument->setReenumerates(false);
    const quint8 address = chip.instrument->usbAddress();
    chip.instrument->reenumerate();
    QVERIFY(chip.instrument->isPresent());
    QCOMPARE(chip.instrument->usbAddress(), address);
    quint32 status = 0;
    QVERIFY(chip.instrument->hostModemStatus(chip.session, &status));
}

void TestSimChip::accessDeniedInstrumentCannotBeOpened()
{
    Chip chip("QXah00301", false);
    chip.instrument->setAccessDenied(true);
    quint64 session = 0;
    for (const auto reading : {sim::HostReading::DriverKeepsReading, sim::HostReading::OnRequest})
        QVERIFY(!chip.instrument->hostOpen(&session, reading));
    // On the bus all the same, with its identity.
    QVERIFY(chip.instrument->isPresent());
    QCOMPARE(chip.instrument->eeprom().serialNumber, QByteArray("QXah00301"));
    chip.instrument->setAccessDenied(false);
    QVERIFY(chip.instrument->hostOpen(&session));
}

void TestSimChip::transmitterEmptyOnceHostBytesHaveLeft()
{
    Chip chip;
    chip.instrument->setHostWritesPaced(true);
    quint32 status = 0;
    QVERIFY(chip.instrument->hostModemStatus(chip.session, &status));
    QVERIFY(status & sim::chip::LineTransmitterEmpty);
    // 455 bytes take just over 10 ms on the wire.
    const QByteArray bytes(455, 'x');
    int written = 0;
    QVERIFY(chip.instrument->hostWrite(chip.session, bytes.constData(), bytes.size(), &written));
    QVERIFY(chip.instrument->hostModemStatus(chip.session, &status));
    QVERIFY(!(status & sim::chip::LineTransmitterEmpty));
    chip.clock->advanceMs(9);
    QVERIFY(chip.instrument->hostModemStatus(chip.session, &status));
    QVERIFY(!(status & sim::chip::LineTransmitterEmpty));
    chip.clock->advanceMs(2);
    QVERIFY(chip.instrument->hostModemStatus(chip.session, &status));
    QVERIFY(status & sim::chip::LineTransmitterEmpty);
}

QTEST_GUILESS_MAIN(TestSimChip)
#include "test_sim_chip.moc"
