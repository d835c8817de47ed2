#pragma once

#include "usb/USBDeviceStatus.h"
#include "usb/USBResult.h"

#include <QList>
#include <QObject>

#include <memory>

class QObject;
class USBDevice;
class USBICommRequest;
class USBIProtocol;

// Owns the open device and a stack of protocol layers, and forwards requests to the current one.
class USBDriver : public QObject
{
    Q_OBJECT

public:
    explicit USBDriver(QObject* parent = nullptr);
    ~USBDriver() override;

    // How long an instrument that re-enumerates (entering or leaving its bootloader) may take to
    // come back on the bus.
    static constexpr int ReenumerationTimeoutMs = 5000;
    // How long a close after a raw request waits for the chip to send it.
    static constexpr int SendDrainTimeoutMs = 500;

    USBResult open(std::shared_ptr<USBDevice> device);
    // Opens the instrument after a close during which it re-enumerates: it comes back under a new
    // USB address, so device's enumeration entry is stale. Waits up to timeoutMs for a device
    // with the same serial number and description, lists again and opens that entry; the user
    // interface is kept painted meanwhile. On success device() is the new entry.
    USBResult openAgain(const std::shared_ptr<USBDevice>& device,
                        int timeoutMs = ReenumerationTimeoutMs);
    void close();
    std::shared_ptr<USBDevice> device() const;
    USBDeviceStatus deviceStatus() const;
    void purge();

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request);
    USBResult postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver);

    void setProtocol(std::shared_ptr<USBIProtocol> protocol);
    void pushProtocol(std::shared_ptr<USBIProtocol> protocol);
    void popProtocol();

    // Instruments attached now; with instrumentsOnly, only serial numbers starting with "QX".
    static QList<std::shared_ptr<USBDevice>> listDevices(bool instrumentsOnly);

private:
    struct Private;
    std::unique_ptr<Private> m_pPrivate;
};
