#include "usb/USBDriver.h"

#include "ftdi/FtdiLibrary.h"
#include "usb/USBDevice.h"
#include "usb/USBFtdiDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBIProtocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVector>

#include <vector>

struct USBDriver::Private {
    std::shared_ptr<USBDevice> m_device;
    std::shared_ptr<USBIProtocol> m_protocol;
    QVector<std::shared_ptr<USBIProtocol>> m_protocolStack;
    // A raw request went out since the device was opened: it has no reply that would tell when
    // it left the chip.
    bool m_rawSent = false;
};

namespace {

USBResult noDevice()
{
    return USBResult(QStringLiteral("No device is open"), USBResult::Failure);
}

} // namespace

USBDriver::USBDriver(QObject* parent)
    : QObject(parent)
    , m_pPrivate(std::make_unique<Private>())
{
}

USBDriver::~USBDriver()
{
    close();
}

USBResult USBDriver::open(std::shared_ptr<USBDevice> device)
{
    if (m_pPrivate->m_device)
        return USBResult(QStringLiteral("Another device is already open"), USBResult::Failure);
    if (!device)
        return noDevice();
    const USBResult result = device->open();
    if (result.isSuccess()) {
        // Bytes left in the chip from an earlier connection (a reply that came after the last
        // close, half a packet) would put the new session's stream out of step from the start.
        device->purge();
        m_pPrivate->m_device = device;
        m_pPrivate->m_rawSent = false;
        if (m_pPrivate->m_protocol)
            m_pPrivate->m_protocol->setDevice(device);
    }
    return result;
}

USBResult USBDriver::openAgain(const std::shared_ptr<USBDevice>& device, int timeoutMs)
{
    if (m_pPrivate->m_device)
        return USBResult(QStringLiteral("Another device is already open"), USBResult::Failure);
    if (!device)
        return noDevice();
    QElapsedTimer timer;
    timer.start();
    USBResult result(QStringLiteral("Device not found"), USBResult::Failure);
    for (;;) {
        for (const auto& listed : listDevices(false)) {
            if (listed->isOpen() || listed->serialNumber() != device->serialNumber() ||
                listed->description() != device->description())
                continue;
            // It may still vanish under us (the old enumeration on its way out): try again.
            result = open(listed);
            if (result.isSuccess())
                return result;
        }
        if (timer.hasExpired(timeoutMs))
            return result;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(ulong(qBound<qint64>(1, timeoutMs - timer.elapsed(), 50)));
    }
}

void USBDriver::close()
{
    if (!m_pPrivate->m_device)
        return;
    if (m_pPrivate->m_protocol) {
        m_pPrivate->m_protocol->clearRequests();
        // Returns once the protocol's worker no longer uses the device.
        m_pPrivate->m_protocol->setDevice(nullptr);
    }
    // Closing may reset the chip and drop what it has not sent yet: a raw request (entering or
    // leaving the bootloader) must be on the wire first.
    if (m_pPrivate->m_rawSent)
        m_pPrivate->m_device->waitUntilSent(SendDrainTimeoutMs);
    m_pPrivate->m_rawSent = false;
    m_pPrivate->m_device->close();
    m_pPrivate->m_device.reset();
}

std::shared_ptr<USBDevice> USBDriver::device() const
{
    return m_pPrivate->m_device;
}

USBDeviceStatus USBDriver::deviceStatus() const
{
    if (!m_pPrivate->m_device)
        return USBDeviceStatus();
    return m_pPrivate->m_device->status();
}

void USBDriver::purge()
{
    if (m_pPrivate->m_device)
        m_pPrivate->m_device->purge();
}

USBResult USBDriver::sendRequest(std::shared_ptr<USBICommRequest> request)
{
    if (!m_pPrivate->m_device || !m_pPrivate->m_protocol)
        return noDevice();
    if (request && request->isRaw())
        m_pPrivate->m_rawSent = true;
    return m_pPrivate->m_protocol->sendRequest(std::move(request));
}

USBResult USBDriver::postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver)
{
    if (!m_pPrivate->m_device || !m_pPrivate->m_protocol)
        return noDevice();
    if (request && request->isRaw())
        m_pPrivate->m_rawSent = true;
    m_pPrivate->m_protocol->postRequest(std::move(request), receiver);
    return USBResult();
}

void USBDriver::setProtocol(std::shared_ptr<USBIProtocol> protocol)
{
    m_pPrivate->m_protocol = std::move(protocol);
}

void USBDriver::pushProtocol(std::shared_ptr<USBIProtocol> protocol)
{
    m_pPrivate->m_protocolStack.append(m_pPrivate->m_protocol);
    m_pPrivate->m_protocol = std::move(protocol);
}

void USBDriver::popProtocol()
{
    Q_ASSERT_X(!m_pPrivate->m_protocolStack.isEmpty(), "src\\USBDriver, line 64",
               "!m_pPrivate->m_protocolStack.isEmpty()");
    // Kept safe in release builds: popping an empty stack leaves the current protocol.
    if (m_pPrivate->m_protocolStack.isEmpty())
        return;
    m_pPrivate->m_protocol = m_pPrivate->m_protocolStack.takeLast();
}

QList<std::shared_ptr<USBDevice>> USBDriver::listDevices(bool instrumentsOnly)
{
    QList<std::shared_ptr<USBDevice>> devices;
    ftdi::Library& lib = ftdi::library();
    quint32 count = 0;
    if (lib.createDeviceInfoList(&count) != ftdi::Ok || count == 0)
        return devices;
    // A bus cannot hold more than 127 devices per controller; refuse absurd counts.
    count = qMin<quint32>(count, 1024);
    std::vector<ftdi::DeviceInfoNode> nodes(count);
    quint32 filled = count;
    lib.getDeviceInfoList(nodes.data(), &filled);
    filled = qMin(filled, count);
    for (quint32 i = 0; i < filled; ++i) {
        const ftdi::DeviceInfoNode& node = nodes[i];
        const QString serial = QString::fromLatin1(
            node.serialNumber, int(qstrnlen(node.serialNumber, sizeof node.serialNumber)));
        const QString description = QString::fromLatin1(
            node.description, int(qstrnlen(node.description, sizeof node.description)));
        auto device = std::make_shared<USBFtdiDevice>(int(i), node.type, node.id, node.locId,
                                                      serial, description, node.handle);
        device->setAccessible(!(node.flags & ftdi::FlagNoAccess));
        if (instrumentsOnly && !device->hasInstrumentPrefix())
            continue;
        devices.append(device);
    }
    return devices;
}
