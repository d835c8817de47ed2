#include "support/SeededBytes.h"

#include "device/VelmoraApplicationTraits.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "ftdi/SimulatedLibftdiBus.h"
#include "sim/VirtualUsbBus.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>

// The libftdi backend against the virtual instrument's chip: a receive buffer of 256 bytes that
// is read only on request, addresses that change when the instrument re-enumerates, instruments
// this user may not open. Time runs on a manual clock, so line time passes only when a test says.

namespace {

// Polls condition until it holds or timeoutMs have passed.
template <class Condition> bool waitFor(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        QThread::usleep(100);
    }
    return true;
}

enum class Backend { Libftdi, ChipMakersLibrary };

// A bus of virtual instruments on a manual clock behind the chosen chip library, installed as the
// process-wide one.
struct Bus {
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    std::shared_ptr<sim::VirtualUsbBus> bus = std::make_shared<sim::VirtualUsbBus>();

    explicit Bus(Backend backend = Backend::Libftdi)
    {
        if (backend == Backend::Libftdi)
            ftdi::setLibrary(std::make_shared<ftdi::LibftdiLibrary>(
                std::make_shared<ftdi::SimulatedLibftdiBus>(bus)));
        else
            ftdi::setLibrary(std::make_shared<ftdi::SimulatedFtdiLibrary>(bus));
    }
    ~Bus() { ftdi::setLibrary(nullptr); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    std::shared_ptr<sim::VirtualInstrument> plug(const QByteArray& serial = "QXah00301")
    {
        auto instrument = sim::makeStrovak(serial, 0x11, clock);
        bus->plug(instrument);
        return instrument;
    }
    std::shared_ptr<USBDevice> listedOnly()
    {
        const auto devices = USBDriver::listDevices(true);
        return devices.size() == 1 ? devices.first() : nullptr;
    }
};

} // namespace

Q_DECLARE_METATYPE(Backend)

namespace {

void addBackendRows()
{
    QTest::addColumn<Backend>("backend");

    QTest::newRow("libftdi") << Backend::Libftdi;
    QTest::newRow("chip maker's library") << Backend::ChipMakersLibrary;
}

} // namespace

class TestLibftdiChip : public QObject
{
    Q_OBJECT

private slots:
    void streamAtLineRateWhileHostIsBusy_data();
    void streamAtLineRateWhileHostIsBusy();
    void staleEntryNeverOpens_data();
    void staleEntryNeverOpens();
    void openAgainFindsTheReenumeratedInstrument_data();
    void openAgainFindsTheReenumeratedInstrument();
    void instrumentWithoutAccessRights_data();
    void instrumentWithoutAccessRights();
};

void TestLibftdiChip::streamAtLineRateWhileHostIsBusy_data()
{
    QTest::addColumn<QByteArray>("serial");

    QTest::newRow("no flow control") << QByteArray("QXah00301");
    // The instrument sends only while the chip's RTS is active, which libftdi leaves inactive.
    QTest::newRow("RTS/CTS") << QByteArray("QXbh00301");
}

void TestLibftdiChip::streamAtLineRateWhileHostIsBusy()
{
    QFETCH(QByteArray, serial);
    Bus bus;
    const auto instrument = bus.plug(serial);
    instrument->setEngine(nullptr); // only the stream below goes to the host
    const auto device = bus.listedOnly();
    QVERIFY(device);
    const USBResult opened = device->open();
    QVERIFY2(opened.isSuccess(), qPrintable(opened.text()));
    device->setStreamTimeouts();

    // 250 ms of line time; the host takes nothing for the first 200 ms (a protocol worker busy
    // elsewhere), then reads it all. Time moves on 1 ms at a time, each step once the chip has
    // been read since: a reader that keeps up, as it does in real time.
    const QByteArray data = seededBytes(250 * int(sim::chip::LinkByteRate) / 1000, 29);
    instrument->sendToHost(data);
    auto stepMs = [&] {
        const quint64 reads = instrument->chipStatistics().reads;
        bus.clock->advanceMs(1);
        return waitFor([&] { return instrument->chipStatistics().reads >= reads + 2; });
    };
    for (int ms = 0; ms < 200; ++ms)
        QVERIFY(stepMs());
    // At most a step's bytes not yet drained; none lost.
    QVERIFY(device->bytesAvailable() >= 199 * int(sim::chip::LinkByteRate) / 1000);
    QCOMPARE(instrument->chipStatistics().dropped, 0u);

    // 50 ms of line time bring the rest; twice that is plenty.
    for (int ms = 0; instrument->chipStatistics().readByHost < quint64(data.size()); ++ms) {
        QVERIFY2(ms < 100, "the rest of the stream did not arrive");
        QVERIFY(stepMs());
    }
    QCOMPARE(device->read(data.size()), data);
    QCOMPARE(instrument->chipStatistics().dropped, 0u);
    device->close();
}

void TestLibftdiChip::staleEntryNeverOpens_data()
{
    addBackendRows();
}

void TestLibftdiChip::staleEntryNeverOpens()
{
    QFETCH(Backend, backend);
    Bus bus(backend);
    const auto instrument = bus.plug();
    const auto device = bus.listedOnly();
    QVERIFY(device);
    instrument->reenumerate();
    bus.clock->advanceMs(1000);
    QVERIFY(instrument->isPresent());

    // The entry names the old enumeration: even with the instrument back, it is not opened.
    const USBResult result = device->open();
    QCOMPARE(result.message(), QStringLiteral("Device not found"));
    QVERIFY(!device->isOpen());
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);
}

void TestLibftdiChip::openAgainFindsTheReenumeratedInstrument_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<bool>("comesBack");

    QTest::newRow("libftdi") << Backend::Libftdi << true;
    QTest::newRow("chip maker's library") << Backend::ChipMakersLibrary << true;
    QTest::newRow("libftdi, never back") << Backend::Libftdi << false;
    QTest::newRow("chip maker's library, never back") << Backend::ChipMakersLibrary << false;
}

void TestLibftdiChip::openAgainFindsTheReenumeratedInstrument()
{
    QFETCH(Backend, backend);
    QFETCH(bool, comesBack);
    Bus bus(backend);
    const auto instrument = bus.plug();
    USBDriver driver;
    QVERIFY(driver.open(bus.listedOnly()).isSuccess());
    const auto before = driver.device();
    const quint8 address = instrument->usbAddress();
    instrument->reenumerate();
    driver.close();

    // Absent for a moment: back once the clock has moved past it, which a timer does while
    // openAgain waits (it keeps the event loop going).
    if (comesBack)
        QTimer::singleShot(30, [&] { bus.clock->advanceMs(200); });
    QElapsedTimer waited;
    waited.start();
    const USBResult result = driver.openAgain(before, comesBack ? 5000 : 300);
    if (!comesBack) {
        QCOMPARE(result.message(), QStringLiteral("Device not found"));
        QVERIFY(!driver.device());
        QVERIFY(waited.elapsed() >= 300);
        return;
    }
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(instrument->usbAddress() != address);
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::OpenHere);
    QVERIFY(driver.device() != before);
    QVERIFY(driver.device()->isSameDevice(*before));
    QCOMPARE(driver.deviceStatus().code, 0);
}

void TestLibftdiChip::instrumentWithoutAccessRights_data()
{
    addBackendRows();
}

void TestLibftdiChip::instrumentWithoutAccessRights()
{
    QFETCH(Backend, backend);
    Bus bus(backend);
    const auto instrument = bus.plug();
    instrument->setAccessDenied(true);

    // Listed with its identity, marked as not accessible.
    const auto device = bus.listedOnly();
    QVERIFY(device);
    QCOMPARE(device->serialNumber(), QStringLiteral("QXah00301"));
    QCOMPARE(device->description(), QStringLiteral("Strovak-u"));
    QVERIFY(!device->isAccessible());

    // The connection state offers it, and picking it says what to do.
    USBConnectionState state;
    state.setTraits(std::make_shared<VelmoraApplicationTraits>());
    state.onTimeout();
    QCOMPARE(state.availableDevices().size(), 1);
    QVERIFY(!state.availableDevices().first()->isAccessible());
    const USBResult result = state.open(state.availableDevices().first());
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.message(), USBDevice::noAccessText());
    QVERIFY(result.message().contains(QStringLiteral("udev rule")));
    QVERIFY(!state.isOpen());

    // Once the rights are there the list says so, and it opens like any other.
    instrument->setAccessDenied(false);
    QSignalSpy devicesChanged(&state, &USBConnectionState::availableDevicesChanged);
    state.onTimeout();
    QCOMPARE(devicesChanged.count(), 1);
    QVERIFY(state.availableDevices().first()->isAccessible());
    QVERIFY(state.open(state.availableDevices().first()).isSuccess());
}

QTEST_GUILESS_MAIN(TestLibftdiChip)
#include "test_libftdi_chip.moc"
