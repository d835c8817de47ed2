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

    USBResult open(std::shared_ptr<USBDevice> device);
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
