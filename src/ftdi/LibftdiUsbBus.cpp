/*
 * Lists the FTDI chips on the USB bus and opens their ports through libftdi and libusb. enumerate
 * makes a fresh ftdi context, walks each known product id with DeviceList and passes every device
 * to addPorts. addPorts turns the device into one entry per chip port, taking its strings from the
 * device itself or, when access is denied, from sysfs. open makes another context for the chosen
 * interface, finds the device again by bus number and address, and on success gives that context
 * to a LibftdiUsbPort, which then owns it. warnOnce keeps a mutex-guarded set of keys so that
 * repeated enumerations log each fixable problem once.
 */
#include "ftdi/LibftdiUsbBus.h"

#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/LibftdiStatus.h"
#include "ftdi/LibftdiSysfs.h"
#include "ftdi/LibftdiUsbPort.h"

#include <ftdi.h>
#include <libusb.h>

#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace ftdi {

namespace {

Q_LOGGING_CATEGORY(lcUsb, "velmora.ftdi")

const char* const UdevHint =
    "install the udev rule for the instrument and plug it in again (see docs/hardware.md)";

// Pads bus and address to three digits, so bus 1, address 7 gives /dev/bus/usb/001/007.
QString deviceName(quint8 bus, quint8 address)
{
    return QStringLiteral("/dev/bus/usb/%1/%2")
        .arg(bus, 3, 10, QLatin1Char('0'))
        .arg(address, 3, 10, QLatin1Char('0'));
}

// Asks whether this process may read and write the device node; open uses it only to pick which
// warning to log.
bool mayUse(quint8 bus, quint8 address)
{
    return ::access(deviceName(bus, address).toLocal8Bit().constData(), R_OK | W_OK) == 0;
}

QByteArray stringDescriptor(libusb_device_handle* handle, quint8 index)
{
    // Index 0 means the device has no such string.
    if (index == 0)
        return {};
    unsigned char text[256] = {};
    // One byte is held back so the buffer stays zero-terminated; the length kept is the smaller of
    // libusb's count and the first zero byte.
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text - 1);
    if (n <= 0)
        return {};
    const char* begin = reinterpret_cast<const char*>(text);
    return QByteArray(begin, int(qstrnlen(begin, uint(qMin<int>(n, sizeof text - 1)))));
}

// Whether another program has claimed the interface. The kernel's serial driver does not count:
// opening the port detaches it (and closing gives it back).
bool claimedElsewhere(libusb_device_handle* handle, int interfaceNumber)
{
    // An active kernel driver is the serial driver, which does not count, so the claim probe is
    // skipped.
    if (libusb_kernel_driver_active(handle, interfaceNumber) == 1)
        return false;
    const int result = libusb_claim_interface(handle, interfaceNumber);
    if (result == 0) {
        // The claim is only a probe and is released at once; the port itself is claimed later by
        // open.
        libusb_release_interface(handle, interfaceNumber);
        return false;
    }
    // Only BUSY counts as held elsewhere; any other claim failure is reported as free.
    return result == LIBUSB_ERROR_BUSY;
}

// Frees the context when the unique_ptr is destroyed, unless open has released it to the port.
struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// The devices of one vendor/product id pair, freed with the object.
class DeviceList
{
public:
    DeviceList(ftdi_context* context, quint16 vendorId, quint16 productId)
    {
        // ftdi_usb_find_all gives the number found or a negative error; first() returns null for
        // both zero and an error.
        m_count = ftdi_usb_find_all(context, &m_list, vendorId, productId);
    }
    ~DeviceList()
    {
        if (m_list)
            ftdi_list_free(&m_list);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    ftdi_device_list* first() const { return m_count > 0 ? m_list : nullptr; }

private:
    ftdi_device_list* m_list = nullptr;
    int m_count = 0;
};

} // namespace

void LibftdiUsbBus::warnOnce(const QString& key, const QString& message)
{
    // Check and insert share the lock, so concurrent enumerations log a key at most once.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_warned.contains(key))
        return;
    m_warned.insert(key);
    qCWarning(lcUsb).noquote() << message;
}

void LibftdiUsbBus::addPorts(libusb_device* device, const QSet<quint64>& openHere,
                             QVector<LibftdiDeviceEntry>* entries)
{
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read adds no entries.
    if (!device || libusb_get_device_descriptor(device, &descriptor) != 0)
        return;
    LibftdiDeviceEntry base;
    base.vendorId = descriptor.idVendor;
    base.productId = descriptor.idProduct;
    base.releaseNumber = descriptor.bcdDevice;
    base.busNumber = libusb_get_bus_number(device);
    base.deviceAddress = libusb_get_device_address(device);
    base.portNumber = libusb_get_port_number(device);
    base.type = LibftdiChip::typeFor(base.productId, base.releaseNumber);
    base.locationId = LibftdiChip::locationId(base.busNumber, base.portNumber);
    base.hiSpeed = libusb_get_device_speed(device) >= LIBUSB_SPEED_HIGH;
    const int ports = LibftdiChip::portCount(base.productId);

    bool probe = false;
    // probe ends up true if any port is not open here; e.g. a two-port chip with port 0 open here
    // still probes for port 1. With every port open here the device is not opened at all.
    for (int port = 0; port < ports; ++port) {
        LibftdiDeviceEntry entry = base;
        entry.interfaceIndex = quint8(port);
        probe = probe || !openHere.contains(entry.key());
    }
    // Reading the strings needs the device opened (not claimed), which works while the
    // kernel's serial driver or another program holds it; it fails without access rights.
    libusb_device_handle* handle = nullptr;
    bool busy = false;
    bool noAccess = false;
    if (probe) {
        const int result = libusb_open(device, &handle);
        if (result == LIBUSB_ERROR_NO_DEVICE) // unplugged meanwhile
            return;
        if (result != 0) {
            handle = nullptr;
            // BUSY and ACCESS are kept so that every port entry reports them; other open failures
            // leave both false and the strings empty.
            busy = result == LIBUSB_ERROR_BUSY;
            noAccess = result == LIBUSB_ERROR_ACCESS;
            // Keyed by the device node, so each device warns once per process.
            if (noAccess)
                warnOnce(deviceName(base.busNumber, base.deviceAddress),
                         QStringLiteral("No permission to use the FTDI device %1 "
                                        "(%2:%3): %4")
                             .arg(deviceName(base.busNumber, base.deviceAddress))
                             .arg(base.vendorId, 4, 16, QLatin1Char('0'))
                             .arg(base.productId, 4, 16, QLatin1Char('0'))
                             .arg(QLatin1String(UdevHint)));
        }
    }
    QByteArray serialNumber;
    QByteArray description;
    if (handle) {
        serialNumber = stringDescriptor(handle, descriptor.iSerialNumber);
        description = stringDescriptor(handle, descriptor.iProduct);
    } else if (noAccess) {
        // The strings are readable by everyone in sysfs: the instrument is listed as what it is
        // (not accessible), so that the user learns what to do instead of seeing nothing.
        LibftdiSysfs::Identity identity;
        if (LibftdiSysfs::identity(base.busNumber, base.deviceAddress, &identity)) {
            serialNumber = identity.serialNumber;
            description = identity.product;
        }
    }
    for (int port = 0; port < ports; ++port) {
        LibftdiDeviceEntry entry = base;
        entry.interfaceIndex = quint8(port);
        // Ports open here are appended with only the base fields and their interface index; the
        // others get a per-port serial number and description, and are marked held when the open
        // was busy or the claim probe on that interface number fails with BUSY.
        if (!openHere.contains(entry.key())) {
            entry.serialNumber = LibftdiChip::portSerialNumber(serialNumber, port, ports);
            entry.description = LibftdiChip::portDescription(description, port, ports);
            entry.heldElsewhere = busy || (handle && claimedElsewhere(handle, port));
            entry.noAccess = noAccess;
        }
        entries->append(entry);
    }
    // Closed only after every port has been probed through this handle.
    if (handle)
        libusb_close(handle);
}

QVector<LibftdiDeviceEntry> LibftdiUsbBus::enumerate(const QSet<quint64>& openHere)
{
    QVector<LibftdiDeviceEntry> entries;
    const Context context(ftdi_new());
    if (!context) {
        warnOnce(QStringLiteral("libusb"),
                 QStringLiteral("USB devices cannot be listed: libusb cannot start (is "
                                "/dev/bus/usb there?)"));
        return entries;
    }
    for (const quint16 productId : LibftdiChip::productIds()) {
        const DeviceList list(context.get(), LibftdiChip::VendorId, productId);
        for (ftdi_device_list* node = list.first(); node; node = node->next)
            addPorts(node->dev, openHere, &entries);
    }
    // Warns about a missing usbfs only when nothing was found, so a working bus never triggers it.
    if (entries.isEmpty() && !QFileInfo::exists(QStringLiteral("/dev/bus/usb")))
        warnOnce(QStringLiteral("usbfs"),
                 QStringLiteral("No USB device can be reached: /dev/bus/usb does not exist (a "
                                "container without USB access?)"));
    // Sorting by key gives the same order on every enumeration, whatever order the product ids
    // were searched in.
    std::sort(
        entries.begin(), entries.end(),
        [](const LibftdiDeviceEntry& a, const LibftdiDeviceEntry& b) { return a.key() < b.key(); });
    return entries;
}

Status LibftdiUsbBus::open(const LibftdiDeviceEntry& entry, std::shared_ptr<LibftdiPort>* port)
{
    if (!port)
        return InvalidParameter;
    // Cleared first, so every failure leaves the caller with no port.
    port->reset();
    Context context(ftdi_new());
    if (!context)
        return DeviceNotFound;
    // An index beyond the chip's port count is reported as not found rather than handed to
    // libftdi; index 0 selects interface A, 1 selects B.
    if (entry.interfaceIndex >= LibftdiChip::portCount(entry.productId) ||
        ftdi_set_interface(context.get(), ftdi_interface(INTERFACE_A + entry.interfaceIndex)) != 0)
        return DeviceNotFound;
    // Give the port back to the kernel's serial driver when we let go of it.
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;

    // 1 is a value ftdi_usb_open_dev is not expected to return here; it stays 1 when no listed
    // device has the entry's bus number and address.
    int result = 1;
    {
        const DeviceList list(context.get(), entry.vendorId, entry.productId);
        for (ftdi_device_list* node = list.first(); node; node = node->next) {
            if (node->dev && libusb_get_bus_number(node->dev) == entry.busNumber &&
                libusb_get_device_address(node->dev) == entry.deviceAddress) {
                // Only the first device with that bus number and address is opened.
                result = ftdi_usb_open_dev(context.get(), node->dev);
                break;
            }
        }
    }
    if (result == 1) // unplugged since it was listed
        return DeviceNotFound;
    if (result != 0) {
        const QString name = deviceName(entry.busNumber, entry.deviceAddress);
        const QString reason = QString::fromLocal8Bit(ftdi_get_error_string(context.get()));
        // Without access rights the log gives the udev hint instead of libftdi's reason.
        if (!mayUse(entry.busNumber, entry.deviceAddress))
            qCWarning(lcUsb).noquote() << QStringLiteral("Cannot open %1: no permission; %2")
                                              .arg(name, QLatin1String(UdevHint));
        else
            qCWarning(lcUsb).noquote() << QStringLiteral("Cannot open %1: %2").arg(name, reason);
        // The log carries the detail; the caller gets the status mapped from libftdi's open code.
        return LibftdiStatus::fromOpen(result);
    }
    *port = std::make_shared<LibftdiUsbPort>(context.release(), entry.type,
                                             LibftdiLibrary::DefaultWriteTimeoutMs);
    return Ok;
}

} // namespace ftdi
