/*
 * Drives USBConnectionState against a simulated bus by calling onTimeout() directly as one poll
 * tick. Each test then checks the connectionStatusChanged and availableDevicesChanged counts, the
 * published device list and the simulated instruments' open state. Each test builds its own bus
 * and state, most through Fixture, which installs VelmoraApplicationTraits before the first tick.
 * Further tests cover how open and close emit signals, an updater's verdict applied after the
 * device is opened, list entries whose enumeration index went stale, and USBDriver calls made with
 * no device held.
 */
#include "support/TestBus.h"

#include "device/VelmoraApplicationTraits.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBIDeviceUpdater.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Records every call so tests can see when the connection state consults it.
class RecordingUpdater : public USBIDeviceUpdater
{
public:
    // Returned unchanged from every call, so each test row chooses the verdict the connection
    // state receives.
    USBResult result;
    int calls = 0;
    // True only if, at call time, the driver held a device that was open and traits were passed.
    // This lets updaterVerdicts show the updater runs after the device is opened.
    bool deviceWasOpen = false;

    USBResult tryUpdateDevice(std::shared_ptr<USBDevice>, USBDriver& driver,
                              std::shared_ptr<USBIDeviceTraits> traits) override
    {
        ++calls;
        deviceWasOpen = driver.device() && driver.device()->isOpen() && traits;
        return result;
    }
};

// Every accessor returns a fixed value. It is only handed to a driver with no device, so none of
// its contents are ever sent.
class NullRequest : public USBICommRequest
{
public:
    bool isRaw() const override { return false; }
    quint8 command() const override { return 0x41; }
    QByteArray data() const override { return {}; }
    void setReceivedData(const QByteArray&) override {}
    QByteArray receivedData() const override { return {}; }
    USBResult checkReply(quint8) const override { return {}; }
    int getExpectedReturnDataCount() const override { return 2; }
    int id() const override { return 1; }
};

// The spies are declared after state because they connect to it on construction, and members are
// built in declaration order.
struct Fixture {
    TestBus bus;
    USBConnectionState state;
    QSignalSpy statusChanged{&state, &USBConnectionState::connectionStatusChanged};
    QSignalSpy devicesChanged{&state, &USBConnectionState::availableDevicesChanged};

    // Installing traits here means every fixture-based tick filters devices through the
    // application's traits; noPollingWithoutTraits shows what a state without them does.
    Fixture() { state.setTraits(std::make_shared<VelmoraApplicationTraits>()); }
};

} // namespace

class TestConnectionState : public QObject
{
    Q_OBJECT

private slots:
    void traits();
    void pollPublishesSupportedInstruments();
    void replugWithSameIdentityPublishesNothing();
    void instrumentOpenElsewhereIsNotOffered();
    void noPollingWithoutTraits();
    void connectAndUnplug();
    void switchingInstruments();
    void updaterVerdicts_data();
    void updaterVerdicts();
    void driverWithoutDevice();
    void connectFollowsTheInstrumentWhenIndicesShift_data();
    void connectFollowsTheInstrumentWhenIndicesShift();
    void listedEntriesNeverHoldAHandle();
    void openRefusesAnotherInstrumentAtTheListedIndex();
    void failedStatusCheckAfterOpenIsAFailure();
};

void TestConnectionState::traits()
{
    // supports() accepts only the first serial. Changing either of its last two digits, or
    // dropping its last character, gives 3 each time. For that serial compareFirmware gives a
    // different result for each of firmware 0, 1 and 2, and 3 for an unsupported or unparsable
    // serial.
    const VelmoraApplicationTraits traits;
    QCOMPARE(traits.supports(USBSerialNumber::parse("QXah00301")), 0);
    QCOMPARE(traits.supports(USBSerialNumber::parse("QXah00302")), 3);
    QCOMPARE(traits.supports(USBSerialNumber::parse("QXah00401")), 3);
    QCOMPARE(traits.supports(USBSerialNumber::parse("QXah0030")), 3);
    QCOMPARE(traits.compareFirmware(USBSerialNumber::parse("QXah00301"), 1), 0);
    QCOMPARE(traits.compareFirmware(USBSerialNumber::parse("QXah00301"), 0), 2);
    QCOMPARE(traits.compareFirmware(USBSerialNumber::parse("QXah00301"), 2), 1);
    QCOMPARE(traits.compareFirmware(USBSerialNumber::parse("QXah00302"), 1), 3);
    QCOMPARE(traits.compareFirmware(USBSerialNumber::parse("bad"), 1), 3);
}

void TestConnectionState::pollPublishesSupportedInstruments()
{
    Fixture f;
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 0); // empty before, empty now

    f.bus.plug("QXah00301", 0x11);
    f.bus.plug("QXah00302", 0x12); // identity (3, 2): not in the product table
    f.bus.plug("qxah00301", 0x13); // lower-case prefix
    // Three devices are plugged but a single publication follows, and only the exact serial
    // survives the filter, so matching is case-sensitive.
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);
    QCOMPARE(f.state.availableDevices().size(), 1);
    QCOMPARE(f.state.availableDevices().first()->serialNumber(), QString("QXah00301"));

    // A tick with no bus change must not republish, so the count stays at 1.
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);

    // Same serial as the listed device but a different location id: it is listed as a second
    // entry, so identity is more than the serial.
    auto second = f.bus.plug("QXah00301", 0x21);
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 2);
    QCOMPARE(f.state.availableDevices().size(), 2);

    // Unplugging republishes (count 3) and leaves one entry. Status never changed because nothing
    // was opened.
    f.bus.bus->unplug(second);
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 3);
    QCOMPARE(f.state.availableDevices().size(), 1);
    QCOMPARE(f.statusChanged.count(), 0);
}

void TestConnectionState::replugWithSameIdentityPublishesNothing()
{
    Fixture f;
    // The unrelated device is plugged first so that swapping the plug order later moves the
    // instrument to another enumeration index.
    auto other = f.bus.plug("FT000001", 0x10, "Not an instrument");
    auto instrument = f.bus.plug();
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);
    const int indexBefore = f.state.availableDevices().first()->index();

    // Re-plugged behind the other device: a new enumeration index, the same identity.
    f.bus.bus->unplug(other);
    f.bus.bus->unplug(instrument);
    f.bus.bus->plug(instrument);
    f.bus.bus->plug(other);
    f.state.onTimeout();
    // Count stays at 1 because entries are matched by identity, not index. The next line checks a
    // fresh enumeration to prove the index really did move.
    QCOMPARE(f.devicesChanged.count(), 1);
    QVERIFY(USBDriver::listDevices(true).first()->index() != indexBefore);
}

void TestConnectionState::instrumentOpenElsewhereIsNotOffered()
{
    Fixture f;
    auto instrument = f.bus.plug();
    // An instrument marked open elsewhere is left out, so the list stays empty and, being
    // unchanged, is not published.
    instrument->setOpenElsewhere(true);
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 0);
    QVERIFY(f.state.availableDevices().isEmpty());

    // Once released, the next tick offers it, giving exactly one publication.
    instrument->setOpenElsewhere(false);
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);
    QCOMPARE(f.state.availableDevices().size(), 1);

    // Our own open instrument stays offered.
    QVERIFY(f.state.open(f.state.availableDevices().first()).isSuccess());
    // Opened by this state it stays listed with no republication: the state's own handle must not
    // count as open elsewhere.
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);
    QVERIFY(f.state.isOpenDevice(f.state.availableDevices().first()));
}

void TestConnectionState::noPollingWithoutTraits()
{
    // Built by hand without setTraits, unlike Fixture.
    TestBus bus;
    USBConnectionState state;
    QSignalSpy devicesChanged(&state, &USBConnectionState::availableDevicesChanged);
    QSignalSpy statusChanged(&state, &USBConnectionState::connectionStatusChanged);
    auto instrument = bus.plug();
    state.onTimeout();
    QCOMPARE(devicesChanged.count(), 0);
    QVERIFY(state.availableDevices().isEmpty());

    // A lost instrument is not noticed either.
    QVERIFY(state.open(USBDriver::listDevices(true).first()).isSuccess());
    QCOMPARE(statusChanged.count(), 1);
    bus.bus->unplug(instrument);
    // Without traits the tick does not check the connection either: no status signal, and isOpen
    // stays true after the unplug.
    state.onTimeout();
    QCOMPARE(statusChanged.count(), 1);
    QVERIFY(state.isOpen());
}

void TestConnectionState::connectAndUnplug()
{
    Fixture f;
    auto instrument = f.bus.plug();
    f.state.onTimeout();
    // isOpenDevice is later asked about this same list entry.
    const auto device = f.state.availableDevices().first();

    QVERIFY(f.state.open(device).isSuccess());
    QCOMPARE(f.statusChanged.count(), 1);
    QVERIFY(f.state.isOpen());
    QVERIFY(f.state.isOpenDevice(device));

    // Unplugged: the next tick closes the connection and drops it from the list, once each.
    f.bus.bus->unplug(instrument);
    f.state.onTimeout();
    QCOMPARE(f.statusChanged.count(), 2);
    QCOMPARE(f.devicesChanged.count(), 2);
    QVERIFY(!f.state.isOpen());
    QVERIFY(f.state.availableDevices().isEmpty());
    // A second tick after the loss emits nothing more, so the loss is reported once.
    f.state.onTimeout();
    QCOMPARE(f.statusChanged.count(), 2);

    // Closing when nothing is open says nothing.
    f.state.close();
    QCOMPARE(f.statusChanged.count(), 2);
}

void TestConnectionState::switchingInstruments()
{
    Fixture f;
    f.bus.plug("QXah00301", 0x11);
    f.bus.plug("QXah00301", 0x12);
    f.state.onTimeout();
    const auto devices = f.state.availableDevices();
    QCOMPARE(devices.size(), 2);

    // seen records isOpen as observed inside each status signal, giving the order of close and
    // open.
    QList<bool> seen;
    QObject::connect(&f.state, &USBConnectionState::connectionStatusChanged,
                     [&] { seen.append(f.state.isOpen()); });
    QVERIFY(f.state.open(devices.at(0)).isSuccess());
    QVERIFY(f.state.open(devices.at(1)).isSuccess());
    // Opening a second device while one is open first closes the first (signal with false), then
    // opens the new one (signal with true): three signals in all.
    QCOMPARE(seen, (QList<bool>{true, false, true}));
    QVERIFY(f.state.isOpenDevice(devices.at(1)));
    QVERIFY(!f.state.isOpenDevice(devices.at(0)));

    f.state.close();
    QCOMPARE(seen.last(), false);
    // close adds the fourth signal, observed as not open.
    QCOMPARE(f.statusChanged.count(), 4);
}

void TestConnectionState::updaterVerdicts_data()
{
    // code becomes the USBResult code the updater returns; connected is the expected outcome, as
    // each row's name states.
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("connected");
    QTest::newRow("success") << 0 << true;
    QTest::newRow("warning keeps the connection") << 1 << true;
    QTest::newRow("failure closes it") << 2 << false;
}

void TestConnectionState::updaterVerdicts()
{
    QFETCH(int, code);
    QFETCH(bool, connected);
    Fixture f;
    auto updater = std::make_shared<RecordingUpdater>();
    updater->result = USBResult("firmware check says so", code);
    f.state.setUpdater(updater);
    auto instrument = f.bus.plug();
    f.state.onTimeout();

    // open consults the updater once. On a failing verdict the state closes the instrument, emits
    // nothing and returns the updater's text unchanged; otherwise it stays connected and emits
    // once.
    const USBResult result = f.state.open(f.state.availableDevices().first());
    QCOMPARE(updater->calls, 1);
    QVERIFY(updater->deviceWasOpen);
    QCOMPARE(f.state.isOpen(), connected);
    QCOMPARE(f.statusChanged.count(), connected ? 1 : 0);
    QCOMPARE(result.isSuccess(), connected);
    if (!connected) {
        QCOMPARE(result.text(), QString("firmware check says so"));
        QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);
    }
}

void TestConnectionState::driverWithoutDevice()
{
    // The bus has no instrument yet and this driver has opened nothing.
    TestBus bus;
    USBDriver driver;
    auto request = std::make_shared<NullRequest>();
    // Both the synchronous and the posted path refuse with the same text instead of touching a
    // device.
    QCOMPARE(driver.sendRequest(request).text(), QString("No device is open"));
    QCOMPARE(driver.postRequest(request, this).text(), QString("No device is open"));
    QCOMPARE(driver.deviceStatus().code, 1);
    // purge and close are called with no device only to show they return without effect.
    driver.purge();
    driver.close();

    // A failing open is reported unchanged and nothing is held.
    auto instrument = bus.plug();
    // The injected failure on the simulated open surfaces as "Device not found", and the driver
    // keeps no device afterwards.
    instrument->setCallFailure("open", 2);
    QCOMPARE(driver.open(USBDriver::listDevices(true).first()).text(), QString("Device not found"));
    QVERIFY(!driver.device());
    // Setting the failure back to 0 lets the same open succeed.
    instrument->setCallFailure("open", 0);
    QVERIFY(driver.open(USBDriver::listDevices(true).first()).isSuccess());
    // A second open while one is held is refused, not stacked or replaced.
    QCOMPARE(driver.open(USBDriver::listDevices(true).first()).text(),
             QString("Another device is already open"));
}

void TestConnectionState::connectFollowsTheInstrumentWhenIndicesShift_data()
{
    // Chooses whether the device plugged ahead of the wanted instrument is an unrelated device or
    // a second instrument.
    QTest::addColumn<bool>("secondInstrument");
    QTest::newRow("an unrelated device goes") << false;
    QTest::newRow("one of two instruments re-plugged") << true;
}

void TestConnectionState::connectFollowsTheInstrumentWhenIndicesShift()
{
    QFETCH(bool, secondInstrument);
    Fixture f;
    // other is plugged first, so the wanted instrument's index depends on it.
    auto other = secondInstrument ? f.bus.plug("QXah00301", 0x12)
                                  : f.bus.plug("FT000001", 0x10, "Not an instrument");
    auto wanted = f.bus.plug("QXah00301", 0x11);
    f.state.onTimeout();
    std::shared_ptr<USBDevice> listed;
    for (const auto& device : f.state.availableDevices()) {
        // Found by location id so the test does not depend on list order.
        if (device->locationId() == 0x11)
            listed = device;
    }
    QVERIFY(listed);

    // Between two polls the enumeration order changes under the listed entry.
    if (secondInstrument) {
        f.bus.bus->unplug(wanted);
        f.bus.bus->plug(wanted);
    } else {
        f.bus.bus->unplug(other);
    }
    const USBResult result = f.state.open(listed);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(f.state.isOpenDevice(listed));
    QCOMPARE(wanted->openState(), sim::VirtualInstrument::OpenState::OpenHere);
    QCOMPARE(other->openState(), sim::VirtualInstrument::OpenState::Closed);

    // The next poll keeps the fresh enumeration without announcing a change.
    f.state.onTimeout();
    QCOMPARE(f.devicesChanged.count(), 1);
    const auto devices = USBDriver::listDevices(true);
    // Each listed entry is matched to a fresh enumeration by isSameDevice and must carry its
    // current index, so the state refreshed the indices even though the count stayed at 1.
    for (const auto& device : f.state.availableDevices()) {
        const auto fresh = std::find_if(devices.cbegin(), devices.cend(),
                                        [&](const auto& d) { return d->isSameDevice(*device); });
        QVERIFY(fresh != devices.cend());
        QCOMPARE(device->index(), (*fresh)->index());
    }
}

void TestConnectionState::listedEntriesNeverHoldAHandle()
{
    Fixture f;
    auto first = f.bus.plug("QXah00301", 0x11);
    f.state.onTimeout();
    QVERIFY(f.state.open(f.state.availableDevices().first()).isSuccess());
    // The entry passed to open stays closed: the connection holds its own handle, not the listed
    // object.
    QVERIFY(!f.state.availableDevices().first()->isOpen());

    // Another instrument comes while connected: the list is published again, ours still in it.
    f.bus.plug("QXah00301", 0x12);
    f.state.onTimeout();
    // Plugging a second instrument while connected republishes (count 2), and no entry in the new
    // list holds a handle.
    QCOMPARE(f.devicesChanged.count(), 2);
    QCOMPARE(f.state.availableDevices().size(), 2);
    for (const auto& device : f.state.availableDevices())
        QVERIFY(!device->isOpen());

    // Disconnect and connect the republished entry again.
    f.state.close();
    std::shared_ptr<USBDevice> ours;
    // After close, the republished entry for location 0x11 is looked up again. It is opened below
    // even though it is not the object opened first.
    for (const auto& device : f.state.availableDevices()) {
        if (device->locationId() == 0x11)
            ours = device;
    }
    const USBResult result = f.state.open(ours);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QCOMPARE(first->openState(), sim::VirtualInstrument::OpenState::OpenHere);
    QVERIFY(!ours->isOpen());
}

void TestConnectionState::openRefusesAnotherInstrumentAtTheListedIndex()
{
    // No connection state here: a stale USBDevice entry is opened directly.
    TestBus bus;
    auto a = bus.plug("QXah00301", 0x11);
    // b's serial starts with a's whole serial, so the refusal below shows open compares more than
    // a serial prefix.
    auto b = bus.plug("QXah003010002", 0x12);
    const auto listed = USBDriver::listDevices(true);
    QCOMPARE(listed.size(), 2);
    // a re-plugged: b now sits at a's old index.
    bus.bus->unplug(a);
    bus.bus->plug(a);
    QCOMPARE(USBDriver::listDevices(true).at(0)->locationId(), quint32(0x12));
    const auto staleA = listed.at(0);
    QCOMPARE(staleA->serialNumber(), QString("QXah00301"));
    // staleA still holds the index where b now sits. open refuses with "Device not found", and
    // neither instrument ends up open.
    QCOMPARE(staleA->open().text(), QString("Device not found"));
    QVERIFY(!staleA->isOpen());
    QCOMPARE(b->openState(), sim::VirtualInstrument::OpenState::Closed);
    QCOMPARE(a->openState(), sim::VirtualInstrument::OpenState::Closed);
}

void TestConnectionState::failedStatusCheckAfterOpenIsAFailure()
{
    Fixture f;
    auto instrument = f.bus.plug();
    f.state.onTimeout();
    // Status calls are made to fail after the device itself opens successfully.
    instrument->setCallFailure("status", 4);
    // open reports Failure with "Communication error", closes the instrument again and emits no
    // status change.
    const USBResult result = f.state.open(f.state.availableDevices().first());
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(), QString("Communication error"));
    QVERIFY(!f.state.isOpen());
    QCOMPARE(f.statusChanged.count(), 0);
    QCOMPARE(instrument->openState(), sim::VirtualInstrument::OpenState::Closed);

    // With the failure cleared, the same entry opens and emits once.
    instrument->setCallFailure("status", 0);
    QVERIFY(f.state.open(f.state.availableDevices().first()).isSuccess());
    QCOMPARE(f.statusChanged.count(), 1);
}

QTEST_GUILESS_MAIN(TestConnectionState)
#include "test_connection_state.moc"
