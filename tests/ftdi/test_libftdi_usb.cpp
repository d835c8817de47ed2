#include "ftdi/FtdiBackend.h"
#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiPort.h"
#include "ftdi/LibftdiUsbBus.h"
#include "usb/USBDriver.h"
#include "usb/USBFtdiDevice.h"

#include <QFileInfo>
#include <QtTest>

// The real bus on whatever machine runs the tests: usually one without any FTDI device, often
// without /dev/bus/usb at all. Nothing here may need hardware; everything must fail softly.
class TestLibftdiUsb : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { ftdi::setLibrary(nullptr); }
    void enumerationIsCleanWithoutDevices();
    void listThroughTheDeviceLayer();
    void openingAnAbsentDeviceFails();
};

void TestLibftdiUsb::enumerationIsCleanWithoutDevices()
{
    ftdi::LibftdiUsbBus bus;
    const bool noUsb = !QFileInfo::exists(QStringLiteral("/dev/bus/usb"));
    // Without the device nodes the user is told why the list stays empty, once.
    if (noUsb)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("/dev/bus/usb")));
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
    quint32 count = 99;
    QCOMPARE(ftdi::library().createDeviceInfoList(&count), ftdi::Ok);
    const auto devices = USBDriver::listDevices(false);
    QCOMPARE(quint32(devices.size()), count);
    for (const auto& device : USBDriver::listDevices(true))
        QVERIFY(device->hasInstrumentPrefix());
    // One past the end of the list is never a device.
    ftdi::Handle handle = reinterpret_cast<ftdi::Handle>(1);
    QCOMPARE(ftdi::library().open(int(count), &handle), ftdi::DeviceNotFound);
    QCOMPARE(handle, ftdi::Handle(nullptr));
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
    QCOMPARE(bus.open(entry, &port), ftdi::DeviceNotFound);
    QVERIFY(!port);
}

QTEST_GUILESS_MAIN(TestLibftdiUsb)
#include "test_libftdi_usb.moc"
