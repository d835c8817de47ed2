#include "usb/USBConnectionState.h"

#include "usb/USBDevice.h"
#include "usb/USBIDeviceTraits.h"
#include "usb/USBIDeviceUpdater.h"
#include "usb/USBPacketProtocol.h"

#include <algorithm>

USBConnectionState::USBConnectionState(QObject* parent)
    : QObject(parent)
    , m_pPacketProtocol(std::make_shared<USBPacketProtocol>())
{
    m_driver.setProtocol(m_pPacketProtocol);
}

USBConnectionState::~USBConnectionState()
{
    // Release in the described order; the driver (a member) then closes any open device.
    m_traits.reset();
    m_updater.reset();
    m_availableDevices.clear();
    m_pPacketProtocol.reset();
    m_timer.stop();
}

void USBConnectionState::setTraits(std::shared_ptr<USBIDeviceTraits> traits)
{
    m_traits = std::move(traits);
}

void USBConnectionState::setUpdater(std::shared_ptr<USBIDeviceUpdater> updater)
{
    m_updater = std::move(updater);
}

void USBConnectionState::start()
{
    connect(&m_timer, &QTimer::timeout, this, &USBConnectionState::onTimeout, Qt::UniqueConnection);
    m_timer.start(PollIntervalMs);
}

USBResult USBConnectionState::open(std::shared_ptr<USBDevice> device)
{
    if (m_driver.device()) {
        m_lost = false;
        m_driver.close();
        emit connectionStatusChanged();
    }
    if (!device)
        return m_driver.open(device);
    // Open the instrument where it is now, not where an earlier enumeration saw it: indices shift
    // when devices come and go. The listed entry itself is never opened, so no entry of the list
    // ends up holding a handle.
    std::shared_ptr<USBDevice> current;
    for (const auto& listed : USBDriver::listDevices(false)) {
        if (listed->isSameDevice(*device)) {
            current = listed;
            break;
        }
    }
    if (!current)
        return USBResult(QStringLiteral("Device not found"), USBResult::Failure);

    const USBResult opened = m_driver.open(current);
    if (!opened.isSuccess())
        return opened;
    const USBDeviceStatus status = m_driver.deviceStatus();
    if (status.code != 0) {
        // Opened but not answering: a failure the user must see, not a Connect that does nothing.
        m_driver.close();
        return USBResult(status.message.isEmpty() ? QStringLiteral("Device not opened")
                                                  : status.message,
                         USBResult::Failure);
    }
    if (m_updater) {
        m_updating = true;
        const USBResult updated = m_updater->tryUpdateDevice(current, m_driver, m_traits);
        m_updating = false;
        if (!updated.isSuccess() && !updated.isWarning()) {
            m_driver.close();
            return updated;
        }
    }
    emit connectionStatusChanged();
    return USBResult();
}

void USBConnectionState::close()
{
    if (!m_driver.device())
        return;
    m_lost = false;
    m_driver.close();
    emit connectionStatusChanged();
}

bool USBConnectionState::isOpen() const
{
    return m_driver.device() != nullptr;
}

bool USBConnectionState::isOpenDevice(const std::shared_ptr<USBDevice>& device) const
{
    const auto open = m_driver.device();
    return open && device && open->isSameDevice(*device);
}

QList<std::shared_ptr<USBDevice>> USBConnectionState::availableDevices() const
{
    return m_availableDevices;
}

USBDriver& USBConnectionState::driver()
{
    return m_driver;
}

void USBConnectionState::onTimeout()
{
    // The updater keeps the user interface alive while it waits, so a tick can come in the middle
    // of an update: closing the driver there would leave the instrument in its bootloader.
    if (!m_traits || m_updating)
        return;

    QList<std::shared_ptr<USBDevice>> devices;
    // Instruments only: every device listed carries the maker's prefix.
    const auto listed = USBDriver::listDevices(true);
    for (const auto& device : listed) {
        if (m_traits->supports(device->parsedSerialNumber()) != USBIDeviceTraits::Supported)
            continue;
        if (device->isOpen()) {
            // An instrument held open by another program is not offered; ours is, without the
            // handle its enumeration entry carries.
            if (isOpenDevice(device))
                devices.append(device->closedCopy());
            continue;
        }
        devices.append(device);
    }

    bool changed = devices.size() != m_availableDevices.size();
    for (int i = 0; !changed && i < devices.size(); ++i) {
        const auto& device = devices.at(i);
        changed = std::none_of(m_availableDevices.cbegin(), m_availableDevices.cend(),
                               [&](const std::shared_ptr<USBDevice>& known) {
                                   return known->isSameDevice(*device) &&
                                          known->isAccessible() == device->isAccessible();
                               });
    }
    // Always the fresh enumeration: an old entry's index goes stale when devices come and go.
    // Only a change of identities, or of the rights to a device, is announced.
    m_availableDevices = devices;
    if (changed)
        emit availableDevicesChanged();

    closeIfLost();
}

bool USBConnectionState::closeIfLost()
{
    if (m_updating || !m_driver.device() || m_driver.deviceStatus().code == 0)
        return false;
    m_lost = true;
    m_driver.close();
    emit connectionStatusChanged();
    return true;
}

void USBConnectionState::setErrorReceiver(QObject* receiver)
{
    m_pPacketProtocol->setErrorReceiver(receiver);
}

void USBConnectionState::registerStreamReceiver(int streamId, QObject* receiver)
{
    m_pPacketProtocol->registerStreamReceiver(streamId, receiver);
}

void USBConnectionState::unregisterStreamReceiver(int streamId)
{
    m_pPacketProtocol->unregisterStreamReceiver(streamId);
}
