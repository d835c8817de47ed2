#include "usb/USBDriver.h"

#include "ftdi/FtdiLibrary.h"
#include "usb/USBDevice.h"
#include "usb/USBFtdiDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBIProtocol.h"

#include <QVector>

#include <vector>

struct USBDriver::Private {
    std::shared_ptr<USBDevice> m_device;
    std::shared_ptr<USBIProtocol> m_protocol;
    QVector<std::shared_ptr<USBIProtocol>> m_protocolStack;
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
        if (m_pPrivate->m_protocol)
            m_pPrivate->m_protocol->setDevice(device);
    }
    return result;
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
    return m_pPrivate->m_protocol->sendRequest(std::move(request));
}

USBResult USBDriver::postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver)
{
    if (!m_pPrivate->m_device || !m_pPrivate->m_protocol)
        return noDevice();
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
        if (instrumentsOnly && !device->hasInstrumentPrefix())
            continue;
        devices.append(device);
    }
    return devices;
}
