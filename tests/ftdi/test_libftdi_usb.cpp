/*
 * Drives the libusb-backed FTDI backend on whatever bus the test machine has, and the sysfs
 * identity lookup on a device tree built in a temporary directory. Each real-bus test must pass
 * with no FTDI hardware at all. Enumeration must give only consistent entries and the same count
 * twice. Listing through the library must match USBDriver's list. Opening a device that is not
 * there must give DeviceNotFound and leave no handle or port behind. The cleanup slot resets the
 * global library between tests.
 */
#include "ftdi/FtdiBackend.h"
#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiPort.h"
#include "ftdi/LibftdiSysfs.h"
#include "ftdi/LibftdiUsbBus.h"
#include "usb/USBDriver.h"
#include "usb/USBFtdiDevice.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// The real bus on whatever machine runs the tests: usually one without any FTDI device, often
// without /dev/bus/usb at all. Nothing here may need hardware; everything must fail softly.
class TestLibftdiUsb : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this after every test function. Resetting the library stops a backend chosen in
    // one test from carrying into the next.
    void cleanup() { ftdi::setLibrary(nullptr); }
    void enumerationIsCleanWithoutDevices();
    void listThroughTheDeviceLayer();
    void openingAnAbsentDeviceFails();
    void identityFromSysfs_data();
    void identityFromSysfs();
};

namespace {

// A device folder as the kernel keeps it under /sys/bus/usb/devices.
void writeDevice(const QDir& root, const QString& name,
                 const QList<QPair<QString, QByteArray>>& attributes)
{
    // A failing QVERIFY here returns from this helper only. The failure is still recorded, but the
    // calling test carries on.
    QVERIFY(root.mkpath(name));
    // Each attribute becomes one file under root/name with exactly the given bytes, trailing
    // newline included.
    for (const auto& attribute : attributes) {
        QFile file(root.filePath(name + QLatin1Char('/') + attribute.first));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(attribute.second);
    }
}

} // namespace

// Bus 1 address 5 carries strings. Address 7 exists but has no serial or product file. Address 9
// is on no device, so the lookup fails and the identity keeps its empty defaults.
void TestLibftdiUsb::identityFromSysfs_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QByteArray>("product");

    QTest::newRow("the instrument")
        << 5 << true << QByteArray("QXah00301") << QByteArray("Strovak-u");
    QTest::newRow("a device without strings") << 7 << true << QByteArray() << QByteArray();
    QTest::newRow("no such device") << 9 << false << QByteArray() << QByteArray();
}

void TestLibftdiUsb::identityFromSysfs()
{
    QFETCH(int, address);
    QFETCH(bool, found);
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QDir root(temporary.path());
    // The root hub has devnum 1 and a product but no serial, so a match on the bus alone must not
    // pick it.
    writeDevice(root, "usb1", {{"busnum", "1\n"}, {"devnum", "1\n"}, {"product", "xHCI Host"}});
    // Its attribute files end in newlines, yet the expected serial and product have none, so
    // identity must strip them.
    writeDevice(root, "1-1.4",
                {{"busnum", "1\n"},
                 {"devnum", "5\n"},
                 {"serial", "QXah00301\n"},
                 {"product", "Strovak-u\n"}});
    // An interface folder with no busnum or devnum must be skipped, not read as a device.
    writeDevice(root, "1-1.4:1.0", {{"bInterfaceNumber", "00\n"}});
    // Device 5 on bus 2 shares the instrument's address, so the lookup must match the bus number
    // as well as the address.
    writeDevice(root, "2-1", {{"busnum", "2\n"}, {"devnum", "5\n"}, {"serial", "other\n"}});
    writeDevice(root, "1-2", {{"busnum", "1\n"}, {"devnum", "7\n"}});

    ftdi::LibftdiSysfs::Identity identity;
    // identity takes the bus, the address, the record to fill and the root to search, and returns
    // whether a device matched.
    QCOMPARE(ftdi::LibftdiSysfs::identity(1, quint8(address), &identity, root.path()), found);
    QTEST(identity.serialNumber, "serial");
    QTEST(identity.product, "product");
}

void TestLibftdiUsb::enumerationIsCleanWithoutDevices()
{
    ftdi::LibftdiUsbBus bus;
    // When /dev/bus/usb is missing, ignoreMessage both hides the expected warning and fails the
    // test if it never comes.
    const bool noUsb = !QFileInfo::exists(QStringLiteral("/dev/bus/usb"));
    // Without the device nodes the user is told why the list stays empty, once.
    if (noUsb)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("/dev/bus/usb")));
    // The filter is empty. Every entry returned must carry the FTDI vendor ID, a known product and
    // an interface index below that product's port count. The second enumerate further down must
    // give the same number of entries.
    const auto entries = bus.enumerate({});
    if (noUsb)
        QVERIFY(entries.isEmpty());
    for (const auto& entry : entries) {
        QCOMPARE(entry.vendorId, ftdi::LibftdiChip::VendorId);
        QVERIFY(ftdi::LibftdiChip::productIds().contains(entry.productId));
        QVERIFY(entry.interfaceIndex < ftdi::LibftdiChip::portCount(entry.productId));
    }
    // Listing again gives the same (a second libusb context, the first one is gone).
    QCOMPARE(bus.enumerate({}).size(), entries.size());
}

void TestLibftdiUsb::listThroughTheDeviceLayer()
{
    QVERIFY(!ftdi::selectBackend(false));
    // Preset to 99 so that the comparison below proves createDeviceInfoList overwrote it.
    quint32 count = 99;
    QCOMPARE(ftdi::library().createDeviceInfoList(&count), ftdi::Ok);
    // The device layer must see exactly as many devices as the library reported.
    const auto devices = USBDriver::listDevices(false);
    QCOMPARE(quint32(devices.size()), count);
    // With filtering on, only devices that have the instrument prefix may be listed.
    for (const auto& device : USBDriver::listDevices(true))
        QVERIFY(device->hasInstrumentPrefix());
    // One past the end of the list is never a device.
    ftdi::Handle handle = reinterpret_cast<ftdi::Handle>(1);
    QCOMPARE(ftdi::library().open(int(count), &handle), ftdi::DeviceNotFound);
    QCOMPARE(handle, ftdi::Handle(nullptr));
    // With no devices, a USBFtdiDevice built by hand for index 0 must fail to open with the user
    // text "Device not found" and stay closed.
    if (count == 0) {
        USBFtdiDevice absent(0, ftdi::LibftdiChip::TypeR, 0x04036001, 0x0101,
                             QStringLiteral("QXah00301"), QStringLiteral("Strovak-u"));
        const USBResult opened = absent.open();
        QCOMPARE(opened.message(), QStringLiteral("Device not found"));
        QVERIFY(!absent.isOpen());
    }
}

void TestLibftdiUsb::openingAnAbsentDeviceFails()
{
    // Bus 255 at address 255 is expected to hold no device here, so open must fail with
    // DeviceNotFound and leave the port empty.
    ftdi::LibftdiUsbBus bus;
    ftdi::LibftdiDeviceEntry entry;
    entry.vendorId = ftdi::LibftdiChip::VendorId;
    entry.productId = 0x6001;
    entry.busNumber = 255;
    entry.deviceAddress = 255;
    std::shared_ptr<ftdi::LibftdiPort> port;
    QCOMPARE(bus.open(entry, &port), ftdi::DeviceNotFound);
    QVERIFY(!port);
    // A port number the chip does not have.
    entry.interfaceIndex = 3;
    // Interface 3 on product 0x6001, which has one port, must also give DeviceNotFound.
    QCOMPARE(bus.open(entry, &port), ftdi::DeviceNotFound);
    QVERIFY(!port);
}

QTEST_GUILESS_MAIN(TestLibftdiUsb)
#include "test_libftdi_usb.moc"
